#include "watch/look_queue.hpp"

#include "watch/worker_pool.hpp"

#include <algorithm>
#include <chrono>

namespace taskdrop::tool {

namespace {

// Readings of looks done and not yet handed on, kept in memory: no further
// look begins beyond this, so that memory stays bounded when many large
// tasks arrive at once.
constexpr std::int64_t kHeldBudget = 256LL * 1024 * 1024;

// Looks in flight per worker: one running and one waiting, so that no
// worker waits for the consumer's own thread.
constexpr std::size_t kFlightsPerWorker = 2;

// Looks at local files in flight per worker: enough queued that a worker
// seldom waits for the next (each wait and wake is a system call), nor the
// consumer for the first.
constexpr std::size_t kLocalFlightsPerWorker = 32;

} // namespace

LookQueue::LookQueue(FolderSystem &system, const WatchedFolders &folders,
                     FileTable &table, const Taker &taker)
    : system_(&system), folders_(&folders), table_(&table), taker_(&taker) {}

LookQueue::~LookQueue() = default;

void LookQueue::startWorkers(std::size_t threads, bool local) {
    local_ = local;
    // A worker wakes the consumer when it waits for its folders (sleep()),
    // not after every look: a drain of local files would make a system
    // call of each.
    pool_ = std::make_unique<WorkerPool>(threads, std::function<void()>());
}

bool LookQueue::pooled(std::size_t folder) const {
    return pool_ && (local_ || folders_->isShare(folder));
}

bool LookQueue::localFront() const {
    return !flights_.empty() && local_ &&
           !folders_->isShare(flights_.front()->file->folder);
}

void LookQueue::waitFront(std::int64_t untilMs) {
    if (flights_.empty()) return;
    const Flight &front = *flights_.front();
    const std::int64_t left = untilMs - system_->steadyMs();
    std::unique_lock<std::mutex> lock(mutex_);
    landed_.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(0, left)),
                     [&front] { return front.done; });
}

bool LookQueue::anyDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(flights_.begin(), flights_.end(),
                       [](const auto &f) { return f->done; });
}

bool LookQueue::sleep() {
    sleeping_ = true;
    // A look that landed before the flag was up woke no one.
    if (!anyDone()) return true;
    sleeping_ = false;
    return false;
}

std::size_t LookQueue::limit() const {
    if (!pool_) return 1;
    return pool_->threads() * (local_ ? kLocalFlightsPerWorker : kFlightsPerWorker);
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
                          file->history(), ++begun_};
        flights_.push_back(std::move(made));
        if (pooled(file->folder)) {
            pool_->run([this, &flight] {
                land(flight, taker_->work(flight.request));
                landed_.notify_all();
                if (sleeping_) system_->wake();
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
