#include "exec/delivery.hpp"

#include "exec/task_input.hpp"
#include "os/machine.hpp"
#include "task_name.hpp"
#include "text/duration.hpp"
#include "text/plural.hpp"
#include "watch/claim_folder.hpp"

#include <algorithm>

namespace taskdrop::tool {

Delivery::Delivery(FolderSystem &system, DeliveryOptions options, CodePage codePage,
                   Report report)
    : system_(system), options_(std::move(options)), codePage_(codePage),
      self_(ThisProcess()),
      marks_(system_, options_.roots, self_, options_.version, options_.intervalMs,
             options_.reclaimAfterMs, [this](const std::string &text) { say(text); }),
      runner_(system_, [this] { return marks_.leaseHeld(); }),
      reclaim_(
          system_,
          ReclaimOptions{options_.roots, marks_.folders(), marks_.name(),
                         options_.earlierOwners, options_.intervalMs},
          OwnerJudge(self_, options_.reclaimAfterMs, ProcessRuns),
          [this](std::size_t root, const RunningName &name, bool earlier) {
              takenBack(root, name, earlier);
          },
          [this](const std::string &text) { say(text); }),
      queue_(options_.retryDelayMs),
      outcomes_(system_, options_.doneDir, options_.failedDir, self_, std::move(report),
                [this](const std::string &text) { say(text); }) {}

Delivery::~Delivery() {
    finish();
}

bool Delivery::start(std::string &error) {
    // Before any command's thread starts.
    const Keeper keeper = runner_.keepWithWatch();
    if (!marks_.makeFolders(keeper.pid, keeper.start, error) ||
        !outcomes_.makeFolders(error))
        return false;
    if (!marks_.mark()) {
        error = "cannot write the mark of life in " + marks_.folder(0);
        return false;
    }
    return true;
}

void Delivery::say(const std::string &text) const {
    if (options_.notice) options_.notice(text);
}

std::vector<std::string> Delivery::claimDirs() const {
    std::vector<std::string> dirs;
    for (const std::size_t root : options_.rootOf)
        dirs.push_back(marks_.folder(root));
    return dirs;
}

std::string Delivery::pathOf(const TaskInProgress &task) const {
    return system_.join(marks_.folder(task.root), FormatRunningName(task.name));
}

TaskPlace Delivery::placeOf(const TaskInProgress &task) const {
    return {pathOf(task), marks_.folder(task.root),
            ClaimFolder(system_, options_.roots[task.root]).running()};
}

AttemptQueue::Entry Delivery::entryOf(std::uint64_t id) const {
    const TaskInProgress &task = tasks_.at(id);
    return {task.count, task.leaf, id};
}

std::uint64_t Delivery::add(TaskInProgress task) {
    const std::uint64_t id = ++lastId_;
    tasks_.emplace(id, std::move(task));
    return id;
}

void Delivery::take(TaskReport &&report, const Taken &taken) {
    TaskInProgress task;
    task.leaf = taken.leaf;
    task.count = CountOfTaskLeaf(taken.leaf).value_or(0);
    const std::string_view at = LeafOfPath(taken.path);
    for (std::size_t r = 0; r < marks_.folders().size(); ++r)
        if (system_.join(marks_.folder(r), std::string(at)) == taken.path)
            task.root = r;
    task.name = ParseRunningName(at).value_or(RunningName{taken.leaf, 0, 0});
    task.report = std::move(report);
    queue_.ready(entryOf(add(std::move(task))));
}

void Delivery::takenBack(std::size_t root, const RunningName &name, bool earlier) {
    // This process's own tasks, from before a reload, are none taken back.
    if (!earlier) ++stats_->reclaimed;
    TaskInProgress task;
    task.leaf = name.leaf;
    task.count = CountOfTaskLeaf(name.leaf).value_or(0);
    task.root = root;
    task.name = name;
    const std::uint64_t id = add(std::move(task));
    // Its last attempt ended with its consumer: none is left.
    if (name.attempt >= options_.attempts)
        fail(id,
             "its consumer ended while attempt " + std::to_string(name.attempt) +
                 " ran",
             nullptr, {});
    else
        queue_.ready(entryOf(id));
}

std::size_t Delivery::room() {
    // Taken ahead: as many as run at once, so that the next starts at once.
    const std::size_t limit = 2 * options_.jobs;
    const std::size_t held = queue_.readyCount() + runner_.running();
    return stopping_ || held >= limit ? 0 : limit - held;
}

bool Delivery::serve(std::string &) {
    collect();
    const std::int64_t now = system_.steadyMs();
    queue_.wake(now);
    checkKeeper();
    marks_.markIfDue(now);
    // The claim folder made again, say: the failed folder with it.
    if (marks_.madeAgain()) outcomes_.makeFoldersAgain();
    // Taken for dead by another consumer: the commands whose tasks it took
    // end now, whatever this owner's clock says.
    if (marks_.takenForDead()) runner_.lookNow();
    reclaim_.serve(now);
    finishDue(now);
    beginReady();
    noteGauges();
    return true;
}

void Delivery::checkKeeper() {
    if (stopping_) return;
    const Keeper keeper = runner_.keepWithWatch();
    if (!keeper.again) return;
    marks_.keeperIs(keeper.pid, keeper.start);
    say(keeper.pid != 0 ? "the keeper of the commands ended; another runs (pid " +
                              std::to_string(keeper.pid) + ")"
                        : "the keeper of the commands ended, and another cannot start");
}

std::int64_t Delivery::nextDue() {
    std::int64_t due = std::min(marks_.nextDue(), reclaim_.nextDue());
    if (const auto retry = queue_.nextDue()) due = std::min(due, *retry);
    for (const auto &[id, task] : tasks_)
        if (task.finishing) due = std::min(due, task.finishing->dueMs);
    return due;
}

bool Delivery::idle() {
    return queue_.empty() && runner_.running() == 0 &&
           std::none_of(tasks_.begin(), tasks_.end(),
                        [](const auto &t) { return t.second.finishing.has_value(); });
}

void Delivery::beginReady() {
    // Past the lease nothing starts: the tasks may be taken back.
    while (!stopping_ && runner_.running() < options_.jobs && queue_.readyCount() > 0 &&
           marks_.leaseHeld())
        beginAttempt(*queue_.next());
}

Delivery::Renamed Delivery::rename(std::uint64_t id, RunningName to) {
    TaskInProgress &task = tasks_.at(id);
    const std::string from = pathOf(task);
    to.tag = task.name.tag;
    std::string error;
    for (;;) {
        const std::string path =
            system_.join(marks_.folder(task.root), FormatRunningName(to));
        const FileResult r = system_.moveNoReplace(from, path, error);
        if (r == FileResult::Done) {
            task.name = to;
            task.renameSaid = false;
            return Renamed::Yes;
        }
        if (r == FileResult::Gone) {
            std::string problem;
            const TaskOutcome outcome = outcomes_.gone(task, placeOf(task), problem);
            if (outcome == TaskOutcome::Lost) {
                settle(id, outcome);
                return Renamed::Lost;
            }
            error = problem;
        }
        if (r != FileResult::Exists) {
            // Said once, until a rename of it works again.
            if (!std::exchange(task.renameSaid, true))
                say("cannot rename " + from + ": " + error + "; tried again");
            return Renamed::Failed;
        }
        ++to.tag;
    }
}

bool Delivery::droppedForSecondName(std::uint64_t id) {
    const TaskInProgress &task = tasks_.at(id);
    const std::string path = pathOf(task);
    Attributes own;
    const std::string &folder = marks_.folder(task.root);
    if (!system_.identityHolds(folder) || !system_.attributes(path, own) ||
        own.links < 2)
        return false;
    const std::string running =
        ClaimFolder(system_, options_.roots[task.root]).running();
    std::vector<ListedEntry> owners;
    std::string error;
    if (!system_.list(running, owners, error, Listing::All)) return false;
    for (const ListedEntry &owner : owners) {
        const std::string other = system_.join(running, owner.leaf);
        if (owner.regular || other == folder) continue;
        std::vector<ListedEntry> entries;
        if (!system_.list(other, entries, error, Listing::All)) continue;
        for (const ListedEntry &entry : entries) {
            const auto name = ParseRunningName(entry.leaf);
            const std::string second = system_.join(other, entry.leaf);
            Attributes seen;
            if (!name || name->leaf != task.leaf || second >= path ||
                !system_.attributes(second, seen) ||
                !SameIdentity(own.device, own.inode, seen.device, seen.inode))
                continue;
            // The same file, under a lower name at another owner: its.
            if (system_.remove(path, error) == FileResult::Failed) return false;
            say(task.leaf + ": the same file is in progress as " + second +
                " too (a second name the file system gave it); left to that one");
            settle(id, TaskOutcome::Lost);
            return true;
        }
    }
    return false;
}

void Delivery::beginAttempt(std::uint64_t id) {
    if (droppedForSecondName(id)) return;
    TaskInProgress &task = tasks_.at(id);
    RunningName next = task.name;
    ++next.attempt;
    // The attempt is begun on disk before the command starts, so that a
    // crash during it counts; a task taken back meanwhile is lost here.
    switch (rename(id, next)) {
    case Renamed::Yes: break;
    case Renamed::Lost: return;
    case Renamed::Failed:
        queue_.readyAt(entryOf(id), system_.steadyMs() + options_.intervalMs);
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
    const TaskPlace place = placeOf(task);
    runner_.run(id,
                {options_.command,
                 std::move(input.json),
                 std::move(input.environment),
                 options_.timeoutMs,
                 {}},
                task.leaf, {place.path, place.owner, place.running});
}

void Delivery::collect() {
    for (const CommandRunner::Ended &end : runner_.collect())
        ended(end);
}

void Delivery::ended(const CommandRunner::Ended &command) {
    const std::uint64_t id = command.id;
    const CommandEnd &end = command.end;
    TaskInProgress &task = tasks_.at(id);
    task.lastEndedNs = system_.wallNs();
    if (end.how == CommandEnd::How::Exited && end.status == 0) {
        task.finishing.emplace();
        finishTask(id);
        return;
    }
    if (end.how == CommandEnd::How::Ended || end.how == CommandEnd::How::NotStarted) {
        // Ended by watch (a stop, the lease lapsed, its task gone), or never
        // started: not an attempt of its own, counted back; the task stays
        // in progress.
        RunningName back = task.name;
        --back.attempt;
        if (rename(id, back) == Renamed::Lost) return;
        if (stopping_) return; // left for whoever takes it back
        if (end.how == CommandEnd::How::NotStarted) {
            say(task.leaf + ": its command cannot be started (" + end.error +
                "); tried again in " + DurationText(options_.retryDelayMs));
            queue_.readyAt(entryOf(id), system_.steadyMs() + options_.retryDelayMs);
        } else if (command.lapsed || command.lost) {
            queue_.ready(entryOf(id)); // again, once the marks are made again
        }
        return;
    }
    if (task.name.attempt >= options_.attempts) {
        fail(id, AttemptEndText(end, options_.timeoutMs), &end, command.errorTail);
        return;
    }
    ++stats_->retried;
    if (stopping_) return; // its next attempt is the next consumer's
    queue_.retry(entryOf(id), task.name.attempt, system_.steadyMs());
}

void Delivery::fail(std::uint64_t id, const std::string &why, const CommandEnd *end,
                    const std::string &errorTail) {
    TaskInProgress &task = tasks_.at(id);
    TaskInProgress::Finishing finishing;
    finishing.succeeded = false;
    finishing.why = why;
    if (end != nullptr) finishing.end = *end;
    finishing.errorTail = errorTail;
    task.finishing = std::move(finishing);
    finishTask(id);
}

void Delivery::finishTask(std::uint64_t id) {
    TaskInProgress &task = tasks_.at(id);
    TaskInProgress::Finishing &f = *task.finishing;
    std::string problem;
    const TaskOutcome outcome =
        f.succeeded ? outcomes_.acknowledge(task, placeOf(task), problem)
                    : outcomes_.fail(task, placeOf(task), f.why,
                                     f.end ? &*f.end : nullptr, f.errorTail, problem);
    if (outcome != TaskOutcome::InProgress) {
        if (f.tries > 0)
            say(task.leaf + ": " + (f.succeeded ? "done" : "failed") +
                " now, its move " + "tried " + std::to_string(f.tries + 1) + " times");
        settle(id, outcome);
        return;
    }
    // Tried again after the interval, doubled each time, at most a minute;
    // said the first time.
    const std::int64_t wait = RetryDelayMs(options_.intervalMs, ++f.tries);
    f.dueMs = system_.steadyMs() + wait;
    if (f.tries == 1)
        say(problem + "; tried again in " + DurationText(wait) +
            ", then after longer waits until it can be made");
}

void Delivery::finishDue(std::int64_t nowMs) {
    std::vector<std::uint64_t> due;
    for (const auto &[id, task] : tasks_)
        if (task.finishing && task.finishing->dueMs <= nowMs) due.push_back(id);
    for (const std::uint64_t id : due)
        finishTask(id);
}

void Delivery::settle(std::uint64_t id, TaskOutcome outcome) {
    switch (outcome) {
    case TaskOutcome::Done: ++stats_->done; break;
    case TaskOutcome::Failed: ++stats_->failed; break;
    case TaskOutcome::Lost: ++stats_->lost; break;
    case TaskOutcome::InProgress: return; // held: tried again
    }
    tasks_.erase(id);
}

void Delivery::noteGauges() {
    // The tasks in this owner's folders (those left to the next consumer
    // at a stop too), and of them those waiting to be tried again.
    stats_->inProgress = tasks_.size();
    stats_->running = runner_.running();
    stats_->retrying = queue_.waitingCount();
}

void Delivery::finish() {
    if (finished_) return;
    finished_ = stopping_ = true;
    // Commands running are asked to end; their tasks stay in progress, for
    // the next consumer to take back (on this machine at once).
    runner_.stop();
    if (runner_.running() > 0)
        say("stopping: waiting for " +
            Plural(runner_.running(), "command", "commands") +
            " to end (asked to stop, and killed if still running 10 s later); stop "
            "again (Ctrl+C) to end them now. Their tasks stay in progress, for the "
            "next watch to take back");
    bool endingNow = false;
    while (runner_.running() > 0) {
        if (!endingNow && options_.endNow && options_.endNow()) {
            endingNow = true;
            runner_.stop(true);
            say("ending the commands now");
        }
        runner_.waitForEnd(options_.intervalMs);
        collect();
        marks_.markIfDue(system_.steadyMs());
    }
    stats_->leftInProgress += marks_.removeFolders();
    noteGauges();
}

} // namespace taskdrop::tool
