#include "watch/look_queue.hpp"

#include "watch/worker_pool.hpp"

#include <algorithm>

namespace taskdrop::tool {

namespace {

// Readings of looks done and not yet handed on, kept in memory: no further
// look begins beyond this, so that memory stays bounded when many large
// tasks arrive at once.
constexpr std::int64_t kHeldBudget = 256LL * 1024 * 1024;

// Looks in flight per worker: one running and one waiting, so that no
// worker waits for the consumer's own thread.
constexpr std::size_t kFlightsPerWorker = 2;

} // namespace

LookQueue::LookQueue(FolderSystem &system, const WatchedFolders &folders,
                     FileTable &table, const Taker &taker)
    : system_(&system), folders_(&folders), table_(&table), taker_(&taker) {}

LookQueue::~LookQueue() = default;

void LookQueue::startWorkers(std::size_t threads) {
    FolderSystem *system = system_;
    pool_ = std::make_unique<WorkerPool>(threads, [system] { system->wake(); });
}

bool LookQueue::pooled(std::size_t folder) const {
    return pool_ && folders_->isShare(folder);
}

std::size_t LookQueue::limit() const {
    return pool_ ? pool_->threads() * kFlightsPerWorker : 1;
}

bool LookQueue::full(std::size_t room) const {
    const std::size_t flying = flights_.size();
    return (flying != 0 && flying >= limit()) || room <= flying;
}

std::int64_t LookQueue::heldBytes() const {
    std::int64_t held = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &f : flights_)
        if (f->done) held += f->outcome.kept;
    return held;
}

void LookQueue::land(Flight &flight, LookOutcome &&outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    flight.outcome = std::move(outcome);
    flight.done = true;
}

void LookQueue::dispatch(Client &client) {
    const std::int64_t now = system_->steadyMs();
    // The client's room bounds the files begun (each may end in a task
    // taken); asked to stop, it has none: what is taken is handed on, the
    // rest waits.
    while (flights_.size() < std::min(limit(), client.room()) &&
           (!pool_ || heldBytes() < kHeldBudget)) {
        KnownFile *file = table_->takeDue(now);
        if (file == nullptr) return;
        auto made = std::make_unique<Flight>();
        Flight &flight = *made;
        flight.file = file;
        flight.request = {file->folder, file->leaf(), file->listedRegular,
                          file->history, ++begun_};
        flights_.push_back(std::move(made));
        if (pooled(file->folder)) {
            pool_->run([this, &flight] {
                land(flight, taker_->work(flight.request));
                landed_.notify_all();
            });
            continue;
        }
        // On this thread: done at once, and applied at once unless looks
        // begun before it are still in flight (a failed claim is left for
        // collect(), which reports it).
        land(flight, taker_->work(flight.request));
        if (flights_.size() == 1 && flight.outcome.step != LookOutcome::Step::Failed) {
            client.apply(*flight.file, flight.outcome);
            flights_.pop_front();
        }
        client.tick();
    }
}

bool LookQueue::collect(bool all, Client &client, std::string &error) {
    bool ok = true;
    while (!flights_.empty()) {
        Flight &front = *flights_.front();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!front.done) {
                if (!all) break;
                landed_.wait(lock, [&front] { return front.done; });
            }
        }
        if (front.outcome.step == LookOutcome::Step::Failed && ok) {
            error = front.outcome.error;
            ok = false;
        }
        client.apply(*front.file, front.outcome);
        flights_.pop_front();
        client.tick();
    }
    return ok;
}

} // namespace taskdrop::tool
