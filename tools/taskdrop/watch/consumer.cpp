#include "watch/consumer.hpp"

#include "exec/failure_record.hpp"
#include "exec/running_name.hpp"
#include "os/stop_signal.hpp"
#include "task/report_print.hpp"
#include "task_name.hpp"
#include "watch/claim.hpp"
#include "watch/claim_folder.hpp"
#include "watch/move_into.hpp"
#include "watch/worker_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

namespace taskdrop::tool {

namespace {

// Readings of looks done and not yet handed on, kept in memory: no further
// look begins beyond this, so that memory stays bounded when many large
// tasks arrive at once.
constexpr std::int64_t kHeldBudget = 256LL * 1024 * 1024;

// Looks in flight per worker: one running and one waiting, so that no
// worker waits for the consumer's own thread.
constexpr std::size_t kFlightsPerWorker = 2;

// While many tasks are handed on, what was handed on reaches the output at
// least this often.
constexpr std::int64_t kFlushMs = 5;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// How soon a share is listed again when its last listing found new files.
constexpr std::int64_t kBusyScanMs = 200;

} // namespace

struct Consumer::Flights {
    std::deque<std::unique_ptr<Flight>> list;
    std::mutex mutex;
    std::condition_variable done;
};

Consumer::Consumer(FolderSystem &system, ConsumerOptions options, Sink sink,
                   std::function<void()> flush)
    : system_(system),
      options_(std::move(options)), rules_{options_.settleMs, options_.abandonMs,
                                           options_.once, options_.intervalMs},
      sink_(std::move(sink)), flush_(std::move(flush)), lost_(options_.folders.size()),
      table_(options_.folders.size()), flights_(std::make_unique<Flights>()) {
    std::random_device random;
    tag_ = std::to_string(random()) + std::to_string(random());
}

void Consumer::halt(std::string why) {
    if (halted_) return;
    halted_ = true;
    haltReason_ = std::move(why);
}

bool Consumer::stopRequested() const {
    return options_.stopRequested ? options_.stopRequested() : StopRequested();
}

std::size_t Consumer::room() const {
    return companion_ != nullptr ? companion_->room()
                                 : std::numeric_limits<std::size_t>::max();
}

int Consumer::end(int code) {
    if (companion_ != nullptr) companion_->finish();
    // The gauges as the end leaves them.
    noteWaiting();
    return code;
}

Consumer::Consumer(Consumer &&) noexcept = default;

Consumer::~Consumer() {
    // A stop ends run() without waiting for a listing being read: the
    // threads are joined before any member they use (listedBefore_, the
    // options) goes.
    lister_.reset();
    pool_.reset();
}

bool Consumer::start(std::string &error) {
    std::vector<bool> local;
    bool anyShare = false;
    for (const auto &folder : options_.folders) {
        share_.push_back(system_.isShare(folder));
        local.push_back(!share_.back());
        anyShare = anyShare || share_.back();
    }
    if (!options_.claimDir.empty()) {
        const ClaimFolder layout(system_, options_.claimDir);
        abandonedDir_ = layout.abandoned();
        failedDir_ = layout.failed();
        if (!system_.makeFolder(options_.claimDir, error) ||
            !system_.makeFolder(abandonedDir_, error) ||
            !system_.makeFolder(failedDir_, error))
            return false;
        // A claim is tried now, rather than at the first task.
        for (const auto &folder : options_.folders)
            if (!system_.testMove(folder, options_.claimDir, error)) {
                error = "cannot claim from " + folder + " into " + options_.claimDir +
                        ": " + error;
                return false;
            }
    }
    // How files move on each file system is asked now, before any worker
    // moves one: where a rename that does not replace is refused, a claim
    // must go through a name of the consumer's own.
    if (!options_.claimDir.empty() || options_.remove)
        for (const auto &folder : options_.folders)
            system_.movesByLink(folder);
    if (!options_.claimDir.empty() && system_.movesByLink(options_.claimDir) &&
        !makeClaimingFolders(error))
        return false;
    if (anyShare && options_.shareWorkers > 0) {
        FolderSystem *system = &system_;
        pool_ = std::make_unique<WorkerPool>(options_.shareWorkers,
                                             [system] { system->wake(); });
    }
    system_.watch(options_.folders, local);
    return true;
}

bool Consumer::makeClaimingFolders(std::string &error) {
    const ClaimFolder layout(system_, options_.claimDir);
    if (!system_.makeFolder(layout.claimingRoot(), error)) return false;
    for (unsigned k = 0; k < kClaimingFolders; ++k)
        if (!system_.makeFolder(layout.claiming(k), error)) return false;
    for (unsigned k = 0; k < kClaimingFolders; ++k)
        for (TaskReport &report :
             InterruptedClaims(system_, layout.claiming(k), options_.abandonMs)) {
            ++stats_.errors;
            sink_(report);
        }
    return true;
}

std::string Consumer::ownLeaf(const Job &job) const {
    return "." + job.leaf + "." + tag_ + "." + std::to_string(job.serial);
}

Consumer::Destination Consumer::destinationOf(const Job &job) const {
    if (!options_.inProgressDirs.empty())
        return {options_.inProgressDirs[job.folder],
                FormatRunningName({job.leaf, 0, 0})};
    // Deleting claims too, under a name of this consumer's own, so that of
    // several consumers only one takes the file, and only the file read.
    if (options_.remove) return {options_.folders[job.folder], ownLeaf(job), true};
    return {options_.claimDir, job.leaf};
}

FileResult Consumer::claim(const Job &job, const Destination &into, Look &read,
                           std::string &to, bool &same, std::string &error) {
    const std::string &watched = options_.folders[job.folder];
    // Where inode numbers do not tell files apart, the file read need not
    // stay open, and must not: a FUSE file system such as sshfs removes an
    // open file's name by renaming it to a hidden one (with look-ups to
    // find a free one), several round trips more per claim.
    if (!system_.identityHolds(watched)) read.held.reset();
    FileResult r;
    if (into.exact) {
        to = system_.join(into.dir, into.leaf);
        r = RenameToOwn(system_, watched, job.leaf, into.leaf, error);
    } else {
        // Where a claim goes through a name of its own: in the claim
        // folder's .claiming, under the task's name with this consumer's tag
        // and number (InterruptedClaims finds it there); without a claim
        // folder, beside the file.
        const std::string own =
            options_.claimDir.empty()
                ? system_.join(watched, ownLeaf(job))
                : system_.join(
                      ClaimFolder(system_, options_.claimDir).claiming(job.serial),
                      job.leaf + "." + tag_ + "." + std::to_string(job.serial));
        r = ClaimInto(system_, watched, job.leaf, own, into.dir, into.leaf, to, error);
    }
    // Between the read and the claim, another consumer may have taken the
    // file read and a writer used the name again: the file moved is a newer
    // one, perhaps still being written. Or the file read has changed since
    // (a writer that had stalled went on). Either is ours now: it is looked
    // at where it is until it is complete (or a leftover).
    same = r == FileResult::Done &&
           IsFileRead(system_, into.dir, to, read, rules_.settleMs);
    return r;
}

void Consumer::takeReady(const Job &job, Look &look, Outcome &o) {
    TaskReport &report = o.assessment.report;
    if (options_.codePage) {
        // A task whose texts do not decode is never handed on.
        std::string why = ReportProblem(report, *options_.codePage);
        if (!why.empty()) {
            o.history.finished = true;
            report.problem = std::move(why);
            setAside(job, look, o, failedDir_, true);
            return;
        }
    }
    if (options_.claimDir.empty() && !options_.remove) {
        o.history.finished = true;
        o.step = Step::Printed;
        return;
    }
    std::string to, error;
    bool same = false;
    const Destination into = destinationOf(job);
    const FileResult r = claim(job, into, look, to, same, error);
    if (r == FileResult::Gone) {
        // Another consumer has it; or the claim folder is gone, or the
        // folder of tasks in progress (which --exec makes again): then the
        // task waits where it is, taken once the folder is back.
        o.claimFolderGone =
            !options_.claimDir.empty() && !system_.exists(options_.claimDir);
        o.step =
            o.claimFolderGone || !system_.exists(into.dir) ? Step::Waits : Step::Lost;
        return;
    }
    if (r != FileResult::Done) {
        o.step = Step::Failed;
        o.error = "cannot claim " +
                  system_.join(options_.folders[job.folder], job.leaf) + ": " + error;
        return;
    }
    o.to = to;
    if (!same) {
        o.step = Step::Adopted;
        return;
    }
    // Claimed under a second name of one file as well, by another consumer
    // whose name keeps it.
    if (into.exact && SecondNameKeeps(system_, into.dir, "." + job.leaf + ".", to)) {
        o.step = Step::Lost;
        return;
    }
    // Deleted here when no one is handed the task to finish it.
    if (options_.remove && options_.inProgressDirs.empty() && !handOff_ &&
        system_.remove(to, error) == FileResult::Failed) {
        o.step = Step::Failed;
        o.error = "cannot delete " + to + ": " + error;
        return;
    }
    o.step = Step::Taken;
}

void Consumer::setAside(const Job &job, Look &look, Outcome &o, const std::string &dir,
                        bool withWhy) {
    TaskReport &report = o.assessment.report;
    o.step = Step::SetAside;
    if (dir.empty()) return;
    if (!system_.exists(options_.claimDir)) {
        // Waits for it, as tasks do.
        o.step = Step::Waits;
        o.claimFolderGone = true;
        return;
    }
    std::string to, error;
    bool same = false;
    const FileResult r = claim(job, {dir, job.leaf}, look, to, same, error);
    if (r == FileResult::Gone) {
        // Another consumer moved it, or (Windows) held it open just then,
        // or the folder went: forgotten, so that the next scan looks again
        // if it is there.
        o.step = Step::Waits;
        system_.makeFolder(dir, error);
    } else if (r == FileResult::Done) {
        o.to = to;
        if (!same) {
            o.step = Step::Adopted;
            return;
        }
        if (withWhy) writeWhy(to, report);
        report.file = to;
    } else {
        report.problem += "; not moved: " + error;
    }
}

void Consumer::writeWhy(const std::string &to, TaskReport &report) {
    FailureRecord record;
    record.file = to;
    record.count = report.count;
    record.error = report.problem;
    record.failedNs = system_.wallNs();
    std::string error;
    if (!system_.writeFile(FailureRecordPath(to), FailureRecordJson(record), error))
        report.problem += "; its .error.json not written: " + error;
}

Consumer::Outcome Consumer::work(const Job &job) {
    Outcome o;
    o.history = job.history;
    const std::string path = system_.join(options_.folders[job.folder], job.leaf);
    LookOptions options;
    options.maxSize = options_.maxSize;
    // Asked exactly where the platform can tell that the writer closed the
    // file; on a share elsewhere, the file's settling tells.
    options.exact = !share_[job.folder] || system_.exactOnShares();
    options.listedRegular = job.listedRegular;
    // Where only settling tells, a first sight need not read: the file is
    // read once it may have settled.
    options.statOnly = !options.exact && !job.history.seen;
    LookTime when;
    when.steadyMs = system_.steadyMs();
    Look look = system_.look(path, options);
    when.wallNs = system_.wallNs();
    o.assessment = AssessLook(path, look, when, rules_, o.history);
    o.closedNs = look.attributes.mtimeNs;
    switch (o.assessment.readiness) {
    case Readiness::NoTask: o.history.finished = true; break;
    case Readiness::Ready:
        // Each reading of an ambiguous line holds its own copies of the texts.
        o.kept = static_cast<std::int64_t>(
            look.content.size() *
            std::max<std::size_t>(1, o.assessment.report.record.splits.size()));
        takeReady(job, look, o);
        break;
    case Readiness::Abandon:
        o.history.finished = true;
        o.abandoned = true;
        o.assessment.report = AbandonedReport(std::move(o.assessment.report));
        setAside(job, look, o, abandonedDir_, false);
        break;
    case Readiness::Gone:
    case Readiness::Finished:
    case Readiness::Wait: break;
    }
    // The file read is closed here, after the claim and the check.
    return o;
}

void Consumer::emit(const TaskReport &report) {
    sink_(report);
    if (system_.steadyMs() - lastFlushMs_ >= kFlushMs) flushNow();
}

void Consumer::flushNow() {
    if (flush_) flush_();
    lastFlushMs_ = system_.steadyMs();
}

void Consumer::forget(KnownFile &file) {
    // A listing read meanwhile may still show it.
    if (listing_) forgotten_.emplace(file.folder, file.leaf());
    table_.forget(file);
}

void Consumer::apply(Flight &flight) {
    KnownFile &file = *flight.file;
    Outcome &o = flight.outcome;
    Assessment &a = o.assessment;
    file.history = std::move(o.history);
    const bool again = std::exchange(file.lookAgain, false);
    // A finished file is looked at again when an event names it, and at
    // every rescan where no listed id tells a new file under its name.
    const auto finished = [&] {
        file.onRescan = file.history.listedId == 0;
        table_.schedule(file, again ? 0 : FileTable::kNotDue, false);
    };
    if (o.claimFolderGone) {
        noteReach(
            options_.claimDir, false, claimLost_,
            "the claim folder is gone: tasks wait in their folders until it is back");
    } else if (claimLost_ && (o.step == Step::Taken || !o.to.empty())) {
        claimFolderThere(); // says it is back
    }
    // Tasks settled one way or another count toward the progress of a drain.
    if (o.step != Step::Looked || a.readiness == Readiness::NoTask) {
        ++stats_.progressDone;
        stats_.progressTotal = std::max(stats_.progressTotal, stats_.progressDone);
    }
    switch (o.step) {
    case Step::Looked:
        switch (a.readiness) {
        case Readiness::Gone: forget(file); return;
        case Readiness::NoTask:
            ++stats_.errors;
            emit(a.report);
            finished();
            return;
        case Readiness::Wait:
            file.onRescan = a.onRescan;
            table_.schedule(file, again ? 0 : a.dueMs, a.inProgress);
            return;
        default: finished(); return;
        }
    case Step::Printed:
        noteTaken(o.closedNs);
        emit(a.report);
        finished();
        return;
    case Step::Taken: {
        const std::size_t folder = file.folder;
        const std::string leaf = file.leaf();
        forget(file);
        handOn(std::move(a.report), folder, leaf, o.to, o.closedNs);
        return;
    }
    case Step::Lost:
        forget(file);
        if (!o.claimFolderGone) ++stats_.claimsLost;
        return;
    case Step::Adopted: {
        Adopted &adopted = adopted_[o.to];
        adopted.folder = file.folder;
        adopted.leaf = file.leaf();
        forget(file);
        return;
    }
    case Step::SetAside:
        ++(o.abandoned ? stats_.abandoned : stats_.errors);
        emit(a.report);
        if (o.to.empty())
            finished();
        else
            forget(file);
        return;
    case Step::Waits:
    case Step::Failed: forget(file); return;
    }
}

void Consumer::handOn(TaskReport report, std::size_t folder, const std::string &leaf,
                      const std::string &at, std::int64_t closedNs) {
    const std::string home = system_.join(options_.folders[folder], leaf);
    // Deleted, a task is named as it was found; else where it is now.
    const bool deleting = options_.remove && options_.inProgressDirs.empty();
    report.file = deleting ? home : at;
    noteTaken(closedNs);
    if (handOff_) {
        handOff_(std::move(report), Taken{at, home, leaf});
        if (system_.steadyMs() - lastFlushMs_ >= kFlushMs) flushNow();
        return;
    }
    emit(report);
}

void Consumer::noteReach(const std::string &path, bool reachable, bool &lost,
                         const std::string &why) {
    if (reachable == !lost) return;
    lost = !reachable;
    if (lost) ++stats_.foldersLost;
    if (options_.notice)
        options_.notice({path, lost ? why : "the folder is back", lost});
}

bool Consumer::claimFolderThere() {
    const bool there = system_.exists(options_.claimDir);
    const bool wasLost = claimLost_;
    noteReach(options_.claimDir, there, claimLost_,
              "the claim folder is gone: tasks wait in their folders until it is back");
    std::string error;
    if (there && wasLost) { // made again: with the folders it holds
        for (const std::string &dir : {abandonedDir_, failedDir_})
            system_.makeFolder(dir, error);
        if (system_.movesByLink(options_.claimDir)) makeClaimingFolders(error);
    }
    return there;
}

bool Consumer::pooled(std::size_t folder) const {
    return pool_ && share_[folder];
}

std::size_t Consumer::flightLimit() const {
    return pool_ ? pool_->threads() * kFlightsPerWorker : 1;
}

std::int64_t Consumer::heldBytes() const {
    std::int64_t held = 0;
    std::lock_guard<std::mutex> lock(flights_->mutex);
    for (const auto &f : flights_->list)
        if (f->done) held += f->outcome.kept;
    return held;
}

void Consumer::dispatch() {
    Flights &flights = *flights_;
    const std::int64_t now = system_.steadyMs();
    // What the companion has room for bounds the files begun (each may end
    // in a task taken).
    // Asked to stop, it begins no more: what is taken is handed on, the rest
    // waits.
    while (!halted_ && !stopRequested() &&
           flights.list.size() < std::min(flightLimit(), room()) &&
           (!pool_ || heldBytes() < kHeldBudget)) {
        KnownFile *file = table_.takeDue(now);
        if (file == nullptr) return;
        auto made = std::make_unique<Flight>();
        Flight &flight = *made;
        flight.file = file;
        flight.job = {file->folder, file->leaf(), file->listedRegular, file->history,
                      ++claims_};
        flights.list.push_back(std::move(made));
        if (pooled(file->folder)) {
            pool_->run([this, &flight, &flights] {
                Outcome o = work(flight.job);
                {
                    std::lock_guard<std::mutex> lock(flights.mutex);
                    flight.outcome = std::move(o);
                    flight.done = true;
                }
                flights.done.notify_all();
            });
            continue;
        }
        // On this thread: done at once, and handed on at once unless looks
        // begun before it are still in flight (a failed claim is left for
        // collect(), which reports it).
        Outcome o = work(flight.job);
        {
            std::lock_guard<std::mutex> lock(flights.mutex);
            flight.outcome = std::move(o);
            flight.done = true;
        }
        if (flights.list.size() == 1 && flight.outcome.step != Step::Failed) {
            apply(flight);
            flights.list.pop_front();
        }
        callTick();
    }
}

bool Consumer::collect(bool all, std::string &error) {
    Flights &flights = *flights_;
    bool ok = true;
    while (!flights.list.empty()) {
        Flight &front = *flights.list.front();
        {
            std::unique_lock<std::mutex> lock(flights.mutex);
            if (!front.done) {
                if (!all) break;
                flights.done.wait(lock, [&front] { return front.done; });
            }
        }
        if (front.outcome.step == Step::Failed && ok) {
            error = front.outcome.error;
            ok = false;
        }
        apply(front);
        flights.list.pop_front();
        callTick();
    }
    return ok;
}

void Consumer::visitAdopted(bool all) {
    const std::int64_t now = system_.steadyMs();
    for (auto it = adopted_.begin(); it != adopted_.end() && !halted_;) {
        Adopted &adopted = it->second;
        if (!all && adopted.dueMs > now) {
            ++it;
            continue;
        }
        const std::string path = it->first;
        LookOptions options;
        options.maxSize = options_.maxSize;
        options.exact = !share_[adopted.folder] || system_.exactOnShares();
        LookTime when;
        when.steadyMs = system_.steadyMs();
        Look look = system_.look(path, options);
        when.wallNs = system_.wallNs();
        Assessment s = AssessLook(path, look, when, rules_, adopted.history);
        TaskReport &report = s.report;
        switch (s.readiness) {
        case Readiness::Wait:
            adopted.dueMs = s.dueMs;
            adopted.inProgress = s.inProgress;
            ++it;
            continue;
        case Readiness::Gone:
        case Readiness::Finished: break;
        case Readiness::NoTask:
            ++stats_.errors;
            emit(report);
            break;
        case Readiness::Ready: {
            // Handed on as the task its leaf names, wherever it is now.
            report.count = CountOfTaskLeaf(adopted.leaf);
            const std::string why =
                options_.codePage ? ReportProblem(report, *options_.codePage) : "";
            if (!why.empty()) {
                report.problem = why;
                setAsideAdopted(path, adopted.leaf, failedDir_, std::move(report),
                                stats_.errors);
                break;
            }
            if (handOff_) {
                handOn(std::move(report), adopted.folder, adopted.leaf, path,
                       look.attributes.mtimeNs);
                break;
            }
            std::string error;
            if (options_.remove && system_.remove(path, error) == FileResult::Failed)
                report.problem = "cannot delete: " + error;
            if (options_.remove)
                report.file =
                    system_.join(options_.folders[adopted.folder], adopted.leaf);
            noteTaken(look.attributes.mtimeNs);
            emit(report);
            break;
        }
        case Readiness::Abandon:
            report.count = CountOfTaskLeaf(adopted.leaf);
            setAsideAdopted(path, adopted.leaf, abandonedDir_,
                            AbandonedReport(std::move(report)), stats_.abandoned);
            break;
        }
        it = adopted_.erase(it);
    }
}

void Consumer::setAsideAdopted(const std::string &path, const std::string &leaf,
                               const std::string &dir, TaskReport report,
                               std::uint64_t &counter) {
    std::string to, error;
    if (!dir.empty() &&
        MoveInto(system_, path, dir, leaf, to, error) == FileResult::Done) {
        if (dir == failedDir_) writeWhy(to, report);
        report.file = to;
    }
    ++counter;
    emit(report);
}

void Consumer::noteChanged(const std::vector<Changed> &changed) {
    for (const auto &c : changed) {
        const auto count = CountOfTaskLeaf(c.leaf);
        if (!count || c.folder >= options_.folders.size()) continue;
        bool fresh = false;
        KnownFile &file = table_.note(c.folder, c.leaf, *count, fresh);
        if (fresh) file.listedBy = scans_; // kept by a listing read meanwhile
        if (file.busy)
            file.lookAgain = true;
        else
            table_.schedule(file, 0, file.inProgress());
    }
}

bool Consumer::settles(std::size_t folder) {
    return share_[folder] && !system_.exactOnShares();
}

void Consumer::list(Listing &listing) {
    const std::size_t n = options_.folders.size();
    listing.entries.assign(n, {});
    listing.errors.assign(n, {});
    listing.seen.clear();
    listing.seen.resize(n);
    listedBefore_.resize(n);
    listing.seenAt.steadyMs = system_.steadyMs();
    for (std::size_t f = 0; f < n; ++f) {
        std::string error;
        if (!system_.list(options_.folders[f], listing.entries[f], error)) {
            listing.errors[f] = error.empty() ? "cannot read" : error;
            continue;
        }
        if (!settles(f)) continue;
        // New names are seen now, while the client still has what the
        // listing told it of them: no round trip, and none that waits for
        // the folder (which claims hold).
        std::unordered_set<std::string> names;
        LookOptions options;
        options.maxSize = options_.maxSize;
        options.statOnly = true;
        for (const auto &e : listing.entries[f]) {
            names.insert(e.leaf);
            if (listedBefore_[f].count(e.leaf) || !CountOfTaskLeaf(e.leaf)) continue;
            listing.seen[f].emplace(
                e.leaf,
                system_.look(system_.join(options_.folders[f], e.leaf), options));
        }
        listedBefore_[f] = std::move(names);
    }
    listing.seenAt.wallNs = system_.wallNs();
}

void Consumer::firstSight(KnownFile &file, const Look &look, const LookTime &when) {
    const std::string path = system_.join(options_.folders[file.folder], file.leaf());
    Assessment a = AssessLook(path, look, when, rules_, file.history);
    switch (a.readiness) {
    case Readiness::Wait: table_.schedule(file, a.dueMs, a.inProgress); return;
    case Readiness::NoTask:
        file.history.finished = true;
        ++stats_.errors;
        emit(a.report);
        table_.schedule(file, FileTable::kNotDue, false);
        return;
    default: table_.scheduleFirst(file); return; // looked at again by a worker
    }
}

void Consumer::beginScan() {
    ++scans_;
    listing_ = std::make_unique<Listing>();
    Listing &listing = *listing_;
    Flights &flights = *flights_;
    if (!lister_) {
        list(listing);
        listing.done = true;
        return;
    }
    lister_->run([this, &listing, &flights] {
        list(listing);
        std::lock_guard<std::mutex> lock(flights.mutex);
        listing.done = true;
    });
}

bool Consumer::merge(Listing &listing, bool eventsLost, std::string &error) {
    std::size_t readable = 0;
    std::string why;
    for (std::size_t f = 0; f < options_.folders.size(); ++f) {
        // A folder that went away is said once; the others go on, and it is
        // taken up again when it can be read.
        bool lost = lost_[f];
        const bool listed = listing.errors[f].empty();
        if (!listed) why = listing.errors[f];
        noteReach(options_.folders[f], listed, lost,
                  "cannot read the folder: " + listing.errors[f]);
        lost_[f] = lost;
        if (!listed) continue;
        ++readable;
        for (auto &e : listing.entries[f]) {
            const auto count = CountOfTaskLeaf(e.leaf);
            if (!count || forgotten_.count({f, e.leaf})) continue;
            bool fresh = false;
            KnownFile &file = table_.note(f, e.leaf, *count, fresh);
            file.listedBy = scans_;
            if (file.busy) continue;
            file.listedRegular = e.regular;
            const bool other = !fresh && e.id != 0 && file.history.listedId != 0 &&
                               file.history.listedId != e.id;
            if (fresh || other) {
                // New, or another file under the name: a new task.
                file.history = FileHistory{};
                file.history.listedId = e.id;
                file.onRescan = false;
                const auto seen = listing.seen[f].find(e.leaf);
                if (seen != listing.seen[f].end())
                    firstSight(file, seen->second, listing.seenAt);
                else
                    table_.scheduleFirst(file);
            } else if (file.onRescan || (eventsLost && !share_[f])) {
                table_.schedule(file, 0, file.inProgress());
            }
        }
        // Names that disappeared are forgotten: written again, they are new
        // tasks.
        table_.forgetIf(
            f, [this](const KnownFile &file) { return file.listedBy != scans_; });
    }
    forgotten_.clear();
    if (readable == 0) {
        error =
            "no folder is left to watch (" + options_.folders.back() + ": " + why + ")";
        return false;
    }
    return true;
}

bool Consumer::pass(const std::vector<Changed> *only, std::string &error) {
    if (only == nullptr) {
        Listing listing;
        ++scans_;
        list(listing);
        if (!merge(listing, false, error)) return false;
    } else {
        noteChanged(*only);
    }
    bool ok = true;
    const std::int64_t now = system_.steadyMs();
    std::size_t before = 0;
    do {
        before = table_.size() + flights_->list.size();
        dispatch();
        ok = collect(true, error) && ok;
        // Due files that the companion has no room for wait.
    } while (ok && !halted_ && table_.nextDueMs() <= now && room() > 0 && before != 0);
    if (ok && !halted_) visitAdopted(only == nullptr);
    noteWaiting();
    flushNow();
    if (halted_) {
        error = haltReason_;
        return false;
    }
    return ok;
}

bool Consumer::inProgress() const {
    if (table_.inProgress() > 0) return true;
    return std::any_of(adopted_.begin(), adopted_.end(),
                       [](const auto &a) { return a.second.inProgress; });
}

std::int64_t Consumer::nextDue() const {
    std::int64_t due = table_.nextDueMs();
    for (const auto &[path, adopted] : adopted_)
        due = std::min(due, adopted.dueMs);
    return due;
}

std::int64_t Consumer::wakeAt(std::int64_t nextScanMs) const {
    // With every worker busy, or no room, a file due waits (a worker done
    // wakes the consumer, and the companion says when it has room), and so
    // does a listing being read.
    const std::size_t flying = flights_->list.size();
    const bool full = (flying != 0 && flying >= flightLimit()) || room() <= flying;
    std::int64_t at =
        std::min(full ? kNever : nextDue(), listing_ ? kNever : nextScanMs);
    if (companion_ != nullptr) at = std::min(at, companion_->nextDue());
    if (tick_) at = std::min(at, nextTick_);
    return at;
}

void Consumer::noteTaken(std::int64_t closedNs) {
    ++stats_.taken;
    stats_.closeToEmit.observe(static_cast<double>(system_.wallNs() - closedNs) / 1e9);
}

void Consumer::callTick() {
    if (tick_ && system_.steadyMs() >= nextTick_) nextTick_ = tick_();
}

void Consumer::noteWaiting() {
    stats_.beingWritten = table_.inProgress();
    stats_.waiting = 0;
    stats_.oldestWaitingCount.reset();
    for (std::size_t f = 0; f < options_.folders.size(); ++f)
        table_.forEach(f, [this](KnownFile &file) {
            if (file.history.finished) return;
            ++stats_.waiting;
            if (!stats_.oldestWaitingCount || file.count < *stats_.oldestWaitingCount)
                stats_.oldestWaitingCount = file.count;
        });
    // A drain's progress: what is settled of it, and what waits besides.
    stats_.progressTotal = stats_.progressDone + stats_.waiting;
}

bool Consumer::listed() {
    if (!listing_) return false;
    std::lock_guard<std::mutex> lock(flights_->mutex);
    return listing_->done;
}

int Consumer::run(std::string &error) {
    if (!start(error)) return 1;
    // Listings of shares on a thread of their own (they may take seconds).
    if (pool_) {
        FolderSystem *system = &system_;
        lister_ = std::make_unique<WorkerPool>(1, [system] { system->wake(); });
    }
    // The companion's first turn comes first (tasks to take back, say).
    if (companion_ != nullptr && !companion_->serve(error)) return end(1);
    if (tick_) nextTick_ = tick_();
    std::int64_t nextScan = 0;
    std::vector<Changed> changed;
    // Events were lost: the next scan looks at every local file again.
    bool lost = false, lostSince = false;
    bool merged = false;
    for (;;) {
        bool ok = true, scanned = false;
        if (!listing_ && (lost || system_.steadyMs() >= nextScan)) {
            lostSince = std::exchange(lost, false);
            nextScan = system_.steadyMs() + options_.intervalMs;
            beginScan();
        }
        if (!changed.empty()) noteChanged(changed);
        if (listed()) {
            // While writers add files to a share, the next listing comes
            // sooner: a file waits for its first sight no longer than that.
            const bool busy = std::any_of(listing_->seen.begin(), listing_->seen.end(),
                                          [](const auto &s) { return !s.empty(); });
            if (busy) nextScan = std::min(nextScan, system_.steadyMs() + kBusyScanMs);
            ok = merge(*listing_, lostSince, error);
            listing_.reset();
            scanned = merged = true;
            // What the scan found is the drain's total before any is taken.
            noteWaiting();
        }
        if (ok) dispatch();
        ok = collect(!ok || halted_, error) && ok;
        if (ok && !halted_) visitAdopted(scanned);
        if (scanned) noteWaiting();
        if (!ok || halted_) {
            // What is claimed already is handed on before the end.
            std::string more;
            collect(true, more);
            flushNow();
            if (ok) error = haltReason_;
            return end(1);
        }
        if (companion_ != nullptr && !companion_->serve(error)) return end(1);
        callTick();
        // What the round handed on, said (a folder lost) or finished (the
        // companion's) goes out now.
        flushNow();
        if (stopRequested()) {
            ok = collect(true, error);
            flushNow();
            return end(ok ? 0 : 1);
        }
        const bool done = options_.once && merged && !listing_ && !inProgress() &&
                          flights_->list.empty() && table_.nextDueMs() != 0 &&
                          (companion_ == nullptr || companion_->idle());
        // The end of --once: 1 when it reported errors.
        if (done) return end(stats_.errors + stats_.foldersLost > 0 ? 1 : 0);
        changed.clear();
        const std::int64_t timeout =
            std::max<std::int64_t>(0, wakeAt(nextScan) - system_.steadyMs());
        if (!system_.wait(timeout, changed)) lost = true;
    }
}

} // namespace taskdrop::tool
