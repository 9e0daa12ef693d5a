#include "exec/delivery.hpp"

#include "exec/task_input.hpp"
#include "os/machine.hpp"
#include "task_name.hpp"
#include "text/plural.hpp"

#include <algorithm>

namespace taskdrop::tool {

Delivery::Delivery(FolderSystem &system, DeliveryOptions options, CodePage codePage,
                   Report report)
    : system_(system), options_(std::move(options)), codePage_(codePage),
      self_(ThisProcess()), marks_(system_, options_.roots, self_, options_.version,
                                   options_.intervalMs, options_.reclaimAfterMs),
      runner_(system_, [this] { return marks_.leaseHeld(); }),
      reclaim_(
          system_,
          ReclaimOptions{options_.roots, marks_.folders(), marks_.name(),
                         options_.earlierOwners, options_.intervalMs},
          OwnerJudge(self_, options_.reclaimAfterMs, ProcessRuns),
          [this](std::size_t root, const RunningName &name) { takenBack(root, name); },
          [this](const std::string &text) { say(text); }),
      queue_(options_.retryDelayMs),
      outcomes_(system_, options_.doneDir, options_.failedDir, self_, std::move(report),
                [this](const std::string &text) { say(text); }) {}

Delivery::~Delivery() {
    finish();
}

bool Delivery::start(std::string &error) {
    // Before any command's thread starts.
    const std::int64_t keeper = runner_.keepWithWatch();
    if (!marks_.makeFolders(keeper, ProcessStart(keeper), error) ||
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

void Delivery::takenBack(std::size_t root, const RunningName &name) {
    ++stats_->reclaimed;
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
    marks_.markIfDue(now);
    reclaim_.serve(now);
    beginReady();
    noteGauges();
    return true;
}

std::int64_t Delivery::nextDue() {
    std::int64_t due = std::min(marks_.nextDue(), reclaim_.nextDue());
    if (const auto retry = queue_.nextDue()) due = std::min(due, *retry);
    return due;
}

bool Delivery::idle() {
    return queue_.empty() && runner_.running() == 0;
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
            return Renamed::Yes;
        }
        if (r == FileResult::Gone) {
            settle(id, outcomes_.lost(task));
            return Renamed::Lost;
        }
        if (r == FileResult::Failed) {
            say("cannot rename " + from + ": " + error);
            return Renamed::Failed;
        }
        ++to.tag;
    }
}

void Delivery::beginAttempt(std::uint64_t id) {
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
    runner_.run(id,
                {options_.command, std::move(input.json), std::move(input.environment),
                 options_.timeoutMs},
                task.leaf);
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
        settle(id, outcomes_.acknowledge(task, pathOf(task)));
        return;
    }
    if (end.how == CommandEnd::How::Ended) {
        // Ended by watch (a stop, or the lease lapsed): not an attempt of
        // its own, counted back; the task stays in progress.
        RunningName back = task.name;
        --back.attempt;
        if (rename(id, back) == Renamed::Lost) return;
        if (stopping_ || !command.lapsed)
            tasks_.erase(id); // for whoever takes it back
        else
            queue_.ready(entryOf(id)); // again, once the marks are made again
        return;
    }
    if (task.name.attempt >= options_.attempts) {
        fail(id, AttemptEndText(end, options_.timeoutMs), &end, command.errorTail);
        return;
    }
    ++stats_->retried;
    if (stopping_) {
        tasks_.erase(id); // its next attempt is the next consumer's
        return;
    }
    queue_.retry(entryOf(id), task.name.attempt, system_.steadyMs());
}

void Delivery::fail(std::uint64_t id, const std::string &why, const CommandEnd *end,
                    const std::string &errorTail) {
    const TaskInProgress &task = tasks_.at(id);
    settle(id, outcomes_.fail(task, pathOf(task), why, end, errorTail));
}

void Delivery::settle(std::uint64_t id, TaskOutcome outcome) {
    switch (outcome) {
    case TaskOutcome::Done: ++stats_->done; break;
    case TaskOutcome::Failed: ++stats_->failed; break;
    case TaskOutcome::Lost: ++stats_->lost; break;
    case TaskOutcome::InProgress: break; // said; left for whoever takes it back
    }
    tasks_.erase(id);
}

void Delivery::noteGauges() {
    stats_->inProgress = tasks_.size();
    stats_->running = runner_.running();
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
