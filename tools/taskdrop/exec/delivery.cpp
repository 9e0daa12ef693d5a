#include "exec/delivery.hpp"

#include "watch/claim_folder.hpp"

#include "exec/failure_record.hpp"
#include "exec/task_input.hpp"
#include "os/standard_streams.hpp"
#include "task_name.hpp"
#include "watch/move_into.hpp"

#include <algorithm>
#include <chrono>
#include <random>

namespace taskdrop::tool {

namespace {

std::string Plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// How an attempt ended, in words.
std::string Describe(const CommandEnd &end, std::int64_t timeoutMs) {
    switch (end.how) {
    case CommandEnd::How::Exited: return "exit status " + std::to_string(end.status);
    case CommandEnd::How::Signaled:
        return "killed by signal " + std::to_string(end.status);
    case CommandEnd::How::TimedOut: {
        const std::int64_t tenths = (timeoutMs + 50) / 100;
        return "timed out after " + std::to_string(tenths / 10) +
               (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
    }
    case CommandEnd::How::Ended: return "ended by watch";
    case CommandEnd::How::NotStarted: return "not started: " + end.error;
    }
    return {};
}

} // namespace

std::int64_t RetryDelayMs(std::int64_t firstMs, unsigned failed) {
    std::int64_t delay = firstMs;
    for (unsigned n = 1; n < failed && delay < kLongestRetryDelayMs; ++n)
        delay *= 2;
    return std::min(delay, kLongestRetryDelayMs);
}

Delivery::Delivery(FolderSystem &system, DeliveryOptions options, CodePage codePage,
                   Report report)
    : system_(system), options_(std::move(options)), codePage_(codePage),
      report_(std::move(report)), self_(ThisProcess()),
      judge_(self_, options_.reclaimAfterMs, ProcessRuns) {
    std::random_device random;
    ownerName_ =
        OwnerFolderName(self_, (static_cast<std::uint64_t>(random()) << 32) | random());
    for (const std::string &root : options_.roots)
        own_.push_back(ClaimFolder(system_, root).owner(ownerName_));
}

Delivery::~Delivery() {
    finish();
}

bool Delivery::start(std::string &error) {
    keeperPid_ = KeepCommandsWithWatch();
    keeperStart_ = ProcessStart(keeperPid_);
    const std::string ownerJson = OwnerJson(owner());
    const auto makeFolder = [this, &error](const std::string &path) {
        if (system_.makeFolder(path, error)) return true;
        error = "cannot create " + path + ": " + error;
        return false;
    };
    for (std::size_t r = 0; r < own_.size(); ++r) {
        const std::string &root = options_.roots[r];
        if (!makeFolder(root) || !makeFolder(ClaimFolder(system_, root).running()) ||
            !makeFolder(own_[r]) ||
            !system_.writeFile(system_.join(own_[r], std::string(kOwnerFile)),
                               ownerJson, error))
            return false;
    }
    if (!makeFolder(options_.failedDir)) return false;
    if (!mark()) {
        error = "cannot write the mark of life in " + own_[0];
        return false;
    }
    nextScan_ = system_.steadyMs();
    return true;
}

Owner Delivery::owner() const {
    Owner owner{self_, options_.version};
    owner.keeperPid = keeperPid_;
    owner.keeperStart = keeperStart_;
    return owner;
}

std::vector<std::string> Delivery::claimDirs() const {
    std::vector<std::string> dirs;
    for (const std::size_t root : options_.rootOf)
        dirs.push_back(own_[root]);
    return dirs;
}

std::string Delivery::pathOf(const Task &task) const {
    return system_.join(own_[task.root], FormatRunningName(task.name));
}

std::uint64_t Delivery::enqueue(Task task) {
    const std::uint64_t id = ++lastId_;
    tasks_.emplace(id, std::move(task));
    ready(id);
    return id;
}

void Delivery::ready(std::uint64_t id) {
    const Task &task = tasks_.at(id);
    ready_.emplace(task.count, task.leaf, id);
}

void Delivery::forget(std::uint64_t id) {
    tasks_.erase(id);
}

void Delivery::take(TaskReport &&report, const Taken &taken) {
    Task task;
    task.leaf = taken.leaf;
    task.count = CountOfTaskLeaf(taken.leaf).value_or(0);
    const std::string_view at = LeafOfPath(taken.path);
    for (std::size_t r = 0; r < own_.size(); ++r)
        if (system_.join(own_[r], std::string(at)) == taken.path) task.root = r;
    task.name = ParseRunningName(at).value_or(RunningName{taken.leaf, 0, 0});
    task.report = std::move(report);
    enqueue(std::move(task));
}

std::size_t Delivery::room() {
    // Taken ahead: as many as run at once, so that the next starts at once.
    const std::size_t limit = 2 * options_.jobs;
    const std::size_t held = ready_.size() + jobs_.size();
    return stopping_ || held >= limit ? 0 : limit - held;
}

bool Delivery::serve(std::string &) {
    collect();
    const std::int64_t now = system_.steadyMs();
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
        ready(waiting_.begin()->second);
        waiting_.erase(waiting_.begin());
    }
    if (now >= nextMark_) mark();
    if (now >= nextScan_) {
        scan();
        nextScan_ = now + options_.intervalMs;
    }
    startReady();
    noteGauges();
    return true;
}

std::int64_t Delivery::nextDue() {
    std::int64_t due = std::min(nextMark_, nextScan_);
    if (!waiting_.empty()) due = std::min(due, waiting_.begin()->first);
    return due;
}

bool Delivery::idle() {
    return ready_.empty() && waiting_.empty() && jobs_.empty();
}

bool Delivery::mark() {
    const std::int64_t began = system_.steadyMs();
    const std::string counter = std::to_string(++marks_) + "\n";
    bool ok = true;
    for (const std::string &own : own_) {
        const std::string alive = system_.join(own, std::string(kAliveFile));
        std::string error;
        if (system_.writeFile(alive, counter, error)) continue;
        // Taken for dead and removed (cut off too long, say): made again.
        ok = system_.makeFolder(own, error) &&
             system_.writeFile(system_.join(own, std::string(kOwnerFile)),
                               OwnerJson(owner()), error) &&
             system_.writeFile(alive, counter, error) && ok;
    }
    nextMark_ = began + options_.intervalMs;
    if (ok) leaseUntil_.store(began + options_.reclaimAfterMs / 2);
    return ok;
}

void Delivery::scan() {
    for (std::size_t r = 0; r < options_.roots.size(); ++r) {
        const std::string running = ClaimFolder(system_, options_.roots[r]).running();
        std::vector<ListedEntry> owners;
        std::string error;
        if (!system_.list(running, owners, error, Listing::All)) continue;
        for (const ListedEntry &entry : owners) {
            if (entry.leaf == ownerName_ || entry.regular) continue;
            const std::string folder = system_.join(running, entry.leaf);
            LookOptions small;
            small.maxSize = 64 * 1024;
            const Look who =
                system_.look(system_.join(folder, std::string(kOwnerFile)), small);
            const Look alive =
                system_.look(system_.join(folder, std::string(kAliveFile)), small);
            std::optional<Owner> owner;
            if (who.kind == Look::Kind::Content) owner = ParseOwnerJson(who.content);
            std::optional<std::string> mark;
            if (alive.kind == Look::Kind::Content) mark = alive.content;
            const bool earlier =
                std::find(options_.earlierOwners.begin(), options_.earlierOwners.end(),
                          entry.leaf) != options_.earlierOwners.end();
            if (!earlier && !judge_.dead(folder, owner, mark, system_.steadyMs()))
                continue;
            const std::string desc = owner
                                         ? "pid " + std::to_string(owner->process.pid) +
                                               " on " + owner->process.host
                                         : entry.leaf;
            takeBack(r, folder, desc);
        }
    }
}

void Delivery::takeBack(std::size_t root, const std::string &folder,
                        const std::string &who) {
    std::vector<ListedEntry> entries;
    std::string error;
    if (!system_.list(folder, entries, error, Listing::All)) return;
    std::size_t took = 0;
    bool left = false;
    for (const ListedEntry &entry : entries) {
        const auto name = ParseRunningName(entry.leaf);
        if (!name) continue;
        // Into the own folder under the same name (another tag if taken):
        // the move decides, and of two consumers taking it back one wins.
        Task task;
        task.leaf = name->leaf;
        task.count = CountOfTaskLeaf(name->leaf).value_or(0);
        task.root = root;
        task.name = {name->leaf, name->attempt, 0};
        const std::string from = system_.join(folder, entry.leaf);
        FileResult r = FileResult::Exists;
        while (r == FileResult::Exists) {
            r = system_.moveNoReplace(from, pathOf(task), error);
            if (r == FileResult::Exists) ++task.name.tag;
        }
        if (r == FileResult::Failed) left = true;
        if (r != FileResult::Done) continue;
        ++took;
        ++stats_->reclaimed;
        const unsigned begun = task.name.attempt;
        const std::uint64_t id = enqueue(std::move(task));
        // Its last attempt ended with its consumer: none is left.
        if (begun >= options_.attempts) {
            ready_.erase({tasks_.at(id).count, tasks_.at(id).leaf, id});
            fail(id,
                 "its consumer ended while attempt " + std::to_string(begun) + " ran",
                 nullptr, {});
        }
    }
    if (took > 0)
        WriteError("taskdrop watch: took back " + Plural(took, "task", "tasks") +
                   " of " + who + ", taken for dead\n");
    if (!left) {
        removeOwnerFolder(folder);
        judge_.forget(folder);
    }
}

void Delivery::removeOwnerFolder(const std::string &folder) {
    std::vector<ListedEntry> entries;
    std::string error;
    if (!system_.list(folder, entries, error, Listing::All)) return;
    for (const ListedEntry &entry : entries)
        if (ParseRunningName(entry.leaf)) return; // tasks still there
    for (const std::string_view leaf : {kOwnerFile, kAliveFile})
        for (const std::string &name : {std::string(leaf), std::string(leaf) + ".new"})
            system_.remove(system_.join(folder, name), error);
    system_.removeFolder(folder, error);
}

void Delivery::startReady() {
    // Past the lease nothing starts: the tasks may be taken back.
    while (!stopping_ && jobs_.size() < options_.jobs && !ready_.empty() &&
           system_.steadyMs() <= leaseUntil_.load()) {
        const std::uint64_t id = std::get<2>(*ready_.begin());
        ready_.erase(ready_.begin());
        start(id);
    }
}

Delivery::Renamed Delivery::rename(std::uint64_t id, RunningName to) {
    Task &task = tasks_.at(id);
    const std::string from = pathOf(task);
    to.tag = task.name.tag;
    std::string error;
    for (;;) {
        const std::string path = system_.join(own_[task.root], FormatRunningName(to));
        const FileResult r = system_.moveNoReplace(from, path, error);
        if (r == FileResult::Done) {
            task.name = to;
            return Renamed::Yes;
        }
        if (r == FileResult::Gone) {
            lost(id);
            return Renamed::Lost;
        }
        if (r == FileResult::Failed) {
            WriteError("taskdrop watch: cannot rename " + from + ": " + error + "\n");
            return Renamed::Failed;
        }
        ++to.tag;
    }
}

void Delivery::start(std::uint64_t id) {
    Task &task = tasks_.at(id);
    RunningName next = task.name;
    ++next.attempt;
    // The attempt is begun on disk before the command starts, so that a
    // crash during it counts; a task taken back meanwhile is lost here.
    switch (rename(id, next)) {
    case Renamed::Yes: break;
    case Renamed::Lost: return;
    case Renamed::Failed:
        waiting_.emplace(system_.steadyMs() + options_.intervalMs, id);
        return;
    }
    TaskReport report = task.report
                            ? std::move(*task.report)
                            : ReportFile(system_, pathOf(task), options_.maxSize);
    task.report.reset();
    report.file = pathOf(task);
    report.count = task.count;
    TaskInput input;
    std::string why;
    if (!TaskInputOf(report, codePage_, task.name.attempt, input, why)) {
        fail(id, why, nullptr, {});
        return;
    }
    task.lastStartedNs = system_.wallNs();
    if (task.firstStartedNs == 0) task.firstStartedNs = task.lastStartedNs;
    auto job = std::make_unique<Job>(task.leaf);
    job->run = {options_.command, std::move(input.json), std::move(input.environment),
                options_.timeoutMs};
    Job *j = job.get();
    jobs_.emplace(id, std::move(job));
    j->thread = std::thread([this, j, id] {
        j->end = RunCommand(
            j->run, [this, j] { return verdict(*j); }, j->output);
        j->output.finish();
        {
            const std::lock_guard<std::mutex> hold(endedLock_);
            endedIds_.push_back(id);
        }
        endedSignal_.notify_all();
        system_.wake();
    });
}

RunVerdict Delivery::verdict(Job &job) {
    if (job.stop.load()) return RunVerdict::Stop;
    if (system_.steadyMs() > leaseUntil_.load()) {
        // No mark made for half of --reclaim-after: before another
        // consumer may take the task back, its command ends here.
        job.lapsed.store(true);
        return RunVerdict::Kill;
    }
    return RunVerdict::Continue;
}

void Delivery::collect() {
    std::vector<std::uint64_t> ids;
    {
        const std::lock_guard<std::mutex> hold(endedLock_);
        ids.swap(endedIds_);
    }
    for (const std::uint64_t id : ids) {
        const auto it = jobs_.find(id);
        it->second->thread.join();
        const CommandEnd end = it->second->end;
        const std::string tail = it->second->output.errorTail();
        const bool lapsed = it->second->lapsed.load();
        jobs_.erase(it);
        ended(id, end, tail, lapsed);
    }
}

void Delivery::ended(std::uint64_t id, const CommandEnd &end,
                     const std::string &errorTail, bool lapsed) {
    Task &task = tasks_.at(id);
    task.lastEndedNs = system_.wallNs();
    if (end.how == CommandEnd::How::Exited && end.status == 0) {
        acknowledge(id);
        return;
    }
    if (end.how == CommandEnd::How::Ended) {
        // Ended by watch (a stop, or the marks lapsed): not an attempt of
        // its own, counted back; the task stays in progress.
        RunningName back = task.name;
        --back.attempt;
        if (rename(id, back) == Renamed::Lost) return;
        if (stopping_ || !lapsed)
            forget(id); // for whoever takes it back
        else
            ready(id); // again, once the marks are made again
        return;
    }
    if (task.name.attempt >= options_.attempts) {
        fail(id, Describe(end, options_.timeoutMs), &end, errorTail);
        return;
    }
    ++stats_->retried;
    if (stopping_) {
        forget(id); // its next attempt is the next consumer's
        return;
    }
    waiting_.emplace(system_.steadyMs() +
                         RetryDelayMs(options_.retryDelayMs, task.name.attempt),
                     id);
}

void Delivery::acknowledge(std::uint64_t id) {
    const Task &task = tasks_.at(id);
    const std::string from = pathOf(task);
    std::string to, error;
    const FileResult r =
        options_.doneDir.empty()
            ? system_.remove(from, error)
            : MoveInto(system_, from, options_.doneDir, task.leaf, to, error);
    if (r == FileResult::Gone) {
        lost(id);
        return;
    }
    if (r == FileResult::Done)
        ++stats_->done;
    else
        WriteError("taskdrop watch: " + task.leaf + ": its command succeeded, but " +
                   from + " cannot be " +
                   (options_.doneDir.empty() ? "deleted" : "moved") + ": " + error +
                   "; it stays in progress\n");
    forget(id);
}

void Delivery::fail(std::uint64_t id, const std::string &why, const CommandEnd *end,
                    const std::string &errorTail) {
    const Task &task = tasks_.at(id);
    const std::string from = pathOf(task);
    std::string to, error;
    const FileResult r =
        MoveInto(system_, from, options_.failedDir, task.leaf, to, error);
    if (r == FileResult::Gone) {
        lost(id);
        return;
    }
    if (r != FileResult::Done) {
        WriteError("taskdrop watch: " + task.leaf + " failed (" + why + "), but " +
                   from + " cannot be moved into " + options_.failedDir + ": " + error +
                   "; it stays in progress\n");
        forget(id);
        return;
    }
    FailureRecord record;
    record.file = to;
    record.count = task.count;
    record.error = why;
    record.attempts = task.name.attempt;
    if (end != nullptr) {
        if (end->how == CommandEnd::How::Exited) record.exitStatus = end->status;
        if (end->how == CommandEnd::How::Signaled) record.signal = end->status;
        record.timedOut = end->how == CommandEnd::How::TimedOut;
    }
    record.stderrTail = errorTail;
    record.firstStartedNs = task.firstStartedNs;
    record.lastStartedNs = task.lastStartedNs;
    record.lastEndedNs = task.lastEndedNs;
    record.failedNs = system_.wallNs();
    record.host = self_.host;
    record.pid = self_.pid;
    if (!system_.writeFile(FailureRecordPath(to), FailureRecordJson(record), error))
        WriteError("taskdrop watch: " + error + "\n");
    ++stats_->failed;
    TaskReport report =
        ProblemReport(to, "failed: " + why + " (" +
                              Plural(task.name.attempt, "attempt", "attempts") + ")");
    report.count = task.count;
    forget(id);
    report_(report);
}

void Delivery::lost(std::uint64_t id) {
    WriteError("taskdrop watch: " + tasks_.at(id).leaf +
               ": taken back by another consumer, which took this one for dead; "
               "not done here\n");
    ++stats_->lost;
    forget(id);
}

void Delivery::noteGauges() {
    stats_->inProgress = tasks_.size();
    stats_->running = jobs_.size();
}

void Delivery::finish() {
    if (finished_) return;
    finished_ = stopping_ = true;
    // Commands running are asked to end; their tasks stay in progress, for
    // the next consumer to take back (on this machine at once).
    for (auto &[id, job] : jobs_)
        job->stop.store(true);
    while (!jobs_.empty()) {
        {
            std::unique_lock<std::mutex> hold(endedLock_);
            endedSignal_.wait_for(hold, std::chrono::milliseconds(options_.intervalMs),
                                  [this] { return !endedIds_.empty(); });
        }
        collect();
        if (system_.steadyMs() >= nextMark_) mark();
    }
    for (const std::string &own : own_)
        removeOwnerFolder(own);
    noteGauges();
}

} // namespace taskdrop::tool
