#include "watch/folder_scan.hpp"

#include "task_name.hpp"
#include "watch/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

namespace taskdrop::tool {

namespace {

// How soon a share is listed again when its last listing found new files.
constexpr std::int64_t kBusyScanMs = 200;

} // namespace

FolderScan::FolderScan(FolderSystem &system, const WatchedFolders &folders,
                       FileTable &table, FolderReach reach, std::int64_t intervalMs)
    : system_(&system), folders_(&folders), table_(&table), reach_(std::move(reach)),
      intervalMs_(intervalMs), lost_(folders.size()) {}

FolderScan::~FolderScan() = default;

void FolderScan::listOnThread() {
    FolderSystem *system = system_;
    lister_ = std::make_unique<WorkerPool>(1, [system] { system->wake(); });
}

void FolderScan::beginIfDue() {
    if (listing_ || (!eventsLost_ && system_->steadyMs() < nextScanMs_)) return;
    // While files of local folders wait for their first look, events tell
    // of new ones: the folders are listed again once those are looked at,
    // not while a large folder is drained.
    if (!eventsLost_ && table_->firstSightsWaiting() && !folders_->anyShare()) return;
    const bool rescan = std::exchange(eventsLost_, false);
    nextScanMs_ = system_->steadyMs() + intervalMs_;
    begin(rescan);
}

void FolderScan::begin(bool rescanLocal) {
    ++scans_;
    rescanLocal_ = rescanLocal;
    listing_ = std::make_unique<Listing>();
    Listing &listing = *listing_;
    if (!lister_) {
        list(listing, true);
        listing.done = true;
        return;
    }
    lister_->run([this, &listing] {
        list(listing, false);
        listing.done = true;
    });
}

bool FolderScan::listed() const {
    return listing_ && listing_->done;
}

std::int64_t FolderScan::nextScanMs() const {
    return listing_ ? std::numeric_limits<std::int64_t>::max() : nextScanMs_;
}

void FolderScan::list(Listing &listing, bool here) {
    const std::size_t n = folders_->size();
    listing.entries.assign(n, {});
    listing.errors.assign(n, {});
    listing.merged.assign(n, false);
    listing.seen.clear();
    listing.seen.resize(n);
    listedBefore_.resize(n);
    listing.seenAt.steadyMs = system_->steadyMs();
    for (std::size_t f = 0; f < n; ++f) {
        std::string error;
        if (here && !folders_->settles(f)) {
            listing.merged[f] = true;
            if (!readMerging(f, listing, error))
                listing.errors[f] = error.empty() ? "cannot read" : error;
            continue;
        }
        if (!system_->listTasks(folders_->path(f), listing.entries[f], error, {})) {
            listing.errors[f] = error.empty() ? "cannot read" : error;
            continue;
        }
        if (!folders_->settles(f)) continue;
        // New names are seen now, while the client still has what the
        // listing told it of them: no round trip, and none that waits for
        // the folder (which claims hold).
        std::set<TaskKey> names;
        const LookOptions firstSight = folders_->lookOptions(f, false, false);
        for (const auto &e : listing.entries[f]) {
            const TaskKey key{e.count, e.digits};
            names.insert(key);
            if (listedBefore_[f].count(key)) continue;
            listing.seen[f].emplace(
                key, system_->look(folders_->join(f, key.leaf()), firstSight));
        }
        listedBefore_[f] = std::move(names);
    }
    listing.seenAt.wallNs = system_->wallNs();
}

bool FolderScan::readMerging(std::size_t f, Listing &listing, std::string &error) {
    // The pieces read and not yet merged, handed over from the reader.
    struct Pieces {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::vector<ListedTask>> read;
        bool done = false;
        bool ok = false;
        std::string error;
    } pieces;
    const auto handOver = [&pieces](std::vector<ListedTask> &piece) {
        std::lock_guard<std::mutex> lock(pieces.mutex);
        pieces.read.push_back(std::move(piece));
        pieces.ready.notify_one();
    };
    if (!reader_) reader_ = std::make_unique<WorkerPool>(1, std::function<void()>());
    reader_->run([this, f, &pieces, handOver] {
        std::vector<ListedTask> rest;
        std::string why;
        const bool ok = system_->listTasks(folders_->path(f), rest, why, handOver);
        std::lock_guard<std::mutex> lock(pieces.mutex);
        if (!rest.empty()) pieces.read.push_back(std::move(rest));
        pieces.ok = ok;
        pieces.error = std::move(why);
        pieces.done = true;
        // While the lock is held: once it is let go, `pieces` may be gone.
        pieces.ready.notify_one();
    });
    // No first sights here: a folder merged as it is read does not settle.
    const NoTask none;
    for (;;) {
        std::vector<ListedTask> piece;
        {
            std::unique_lock<std::mutex> lock(pieces.mutex);
            pieces.ready.wait(
                lock, [&pieces] { return pieces.done || !pieces.read.empty(); });
            if (pieces.read.empty()) break;
            piece = std::move(pieces.read.front());
            pieces.read.pop_front();
        }
        // The index's places a few names ahead asked for meanwhile: each is
        // most likely in none of the processor's caches.
        constexpr std::size_t kAhead = 16;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            if (i + kAhead < piece.size())
                table_->prefetch(f,
                                 {piece[i + kAhead].count, piece[i + kAhead].digits});
            mergeEntry(f, piece[i], listing, none);
        }
    }
    error = std::move(pieces.error);
    return pieces.ok;
}

void FolderScan::mergeEntry(std::size_t f, const ListedTask &e, const Listing &listing,
                            const NoTask &noTask) {
    const TaskKey key{e.count, e.digits};
    if (forgotten_.count({f, key})) return;
    bool fresh = false;
    KnownFile &file = table_->note(f, key, fresh);
    file.listedBy = scans_;
    if (file.busy) return;
    file.listedRegular = e.regular;
    const bool other =
        !fresh && e.id != 0 && file.listedId() != 0 && file.listedId() != e.id;
    if (fresh || other) {
        // New, or another file under the name: a new task.
        FileHistory history;
        history.listedId = e.id;
        file.setHistory(history);
        file.onRescan = false;
        const auto seen = listing.seen[f].find(key);
        if (seen != listing.seen[f].end())
            firstSight(file, seen->second, listing.seenAt, noTask);
        else
            table_->scheduleFirst(file);
    } else if (file.onRescan || (rescanLocal_ && !folders_->isShare(f))) {
        table_->schedule(file, 0, file.inProgress());
    }
}

void FolderScan::firstSight(KnownFile &file, const Look &look, const LookTime &when,
                            const NoTask &noTask) {
    const std::string path = folders_->join(file.folder, file.leaf());
    FileHistory history = file.history();
    Assessment a = AssessLook(path, look, when, folders_->rules(), history);
    if (a.readiness == Readiness::NoTask) history.finished = true;
    file.setHistory(history);
    switch (a.readiness) {
    case Readiness::Wait: table_->schedule(file, a.dueMs, a.inProgress); return;
    case Readiness::NoTask:
        noTask(a.report);
        table_->schedule(file, FileTable::kNotDue, false);
        return;
    default: table_->scheduleFirst(file); return; // looked at again by a worker
    }
}

bool FolderScan::merge(const NoTask &noTask, std::string &error) {
    Listing &listing = *listing_;
    // While writers add files to a share, the next listing comes sooner: a
    // file waits for its first sight no longer than that.
    const bool busy = std::any_of(listing.seen.begin(), listing.seen.end(),
                                  [](const auto &s) { return !s.empty(); });
    if (busy) nextScanMs_ = std::min(nextScanMs_, system_->steadyMs() + kBusyScanMs);
    std::size_t readable = 0;
    std::string why;
    for (std::size_t f = 0; f < folders_->size(); ++f) {
        // A folder that went away is said once; the others go on, and it is
        // taken up again when it can be read.
        bool lost = lost_[f];
        const bool listed = listing.errors[f].empty();
        if (!listed) why = listing.errors[f];
        reach_.note(folders_->path(f), listed, lost,
                    "cannot read the folder: " + listing.errors[f]);
        lost_[f] = lost;
        if (!listed) continue;
        ++readable;
        if (!listing.merged[f]) {
            table_->reserve(listing.entries[f].size());
            for (const auto &e : listing.entries[f])
                mergeEntry(f, e, listing, noTask);
        }
        // Names that disappeared are forgotten: written again, they are new
        // tasks.
        table_->forgetIf(
            f, [this](const KnownFile &file) { return file.listedBy != scans_; });
    }
    forgotten_.clear();
    listing_.reset();
    if (readable == 0) {
        error = "no folder is left to watch (" + folders_->paths().back() + ": " + why +
                ")";
        return false;
    }
    return true;
}

void FolderScan::noteChanged(const std::vector<Changed> &changed) {
    for (const auto &c : changed) {
        TaskKey key;
        if (!TaskKey::Of(c.leaf, key) || c.folder >= folders_->size()) continue;
        bool fresh = false;
        KnownFile &file = table_->note(c.folder, key, fresh);
        if (fresh) file.listedBy = scans_; // kept by a listing read meanwhile
        if (file.busy)
            file.lookAgain = true;
        else
            table_->schedule(file, 0, file.inProgress());
    }
}

void FolderScan::forget(KnownFile &file) {
    // A listing read meanwhile may still show it.
    if (listing_) forgotten_.emplace(file.folder, file.key());
    table_->forget(file);
}

} // namespace taskdrop::tool
