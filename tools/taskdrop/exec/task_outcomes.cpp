#include "exec/task_outcomes.hpp"

#include "exec/failure_record.hpp"
#include "exec/running_name.hpp"
#include "text/plural.hpp"
#include "watch/move_into.hpp"

namespace taskdrop::tool {

std::string AttemptEndText(const CommandEnd &end, std::int64_t timeoutMs) {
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

TaskOutcomes::TaskOutcomes(FolderSystem &system, std::string doneDir,
                           std::string failedDir, ProcessIdentity self, Report report,
                           Notice notice)
    : system_(system), doneDir_(std::move(doneDir)), failedDir_(std::move(failedDir)),
      self_(std::move(self)), report_(std::move(report)), notice_(std::move(notice)) {}

bool TaskOutcomes::makeFolders(std::string &error) {
    return MakeFolderSaid(system_, failedDir_, error);
}

void TaskOutcomes::makeFoldersAgain() {
    std::string error;
    if (!system_.exists(failedDir_) && system_.makeFolder(failedDir_, error))
        notice_(failedDir_ + " was gone: made again");
}

TaskOutcome TaskOutcomes::gone(const TaskInProgress &task, const TaskPlace &at,
                               std::string &problem) {
    if (system_.exists(at.running)) return lost(task, at);
    problem = at.running + " is gone";
    return TaskOutcome::InProgress;
}

TaskOutcome TaskOutcomes::acknowledge(const TaskInProgress &task, const TaskPlace &at,
                                      std::string &problem) {
    std::string to, error;
    const FileResult r =
        doneDir_.empty() ? system_.remove(at.path, error)
                         : MoveInto(system_, at.path, doneDir_, task.leaf, to, error);
    if (r == FileResult::Done) return TaskOutcome::Done;
    if (r == FileResult::Gone && gone(task, at, error) == TaskOutcome::Lost)
        return TaskOutcome::Lost;
    problem = task.leaf + ": its command succeeded, but " + at.path + " cannot be " +
              (doneDir_.empty() ? "deleted" : "moved") + ": " + error;
    return TaskOutcome::InProgress;
}

TaskOutcome TaskOutcomes::fail(const TaskInProgress &task, const TaskPlace &at,
                               const std::string &why, const CommandEnd *end,
                               const std::string &errorTail, std::string &problem) {
    std::string to, error;
    FileResult r = MoveInto(system_, at.path, failedDir_, task.leaf, to, error);
    if (r == FileResult::Gone && system_.exists(at.path)) {
        // The task is there: the failed folder is not. Made again.
        if (system_.makeFolder(failedDir_, error)) {
            notice_(failedDir_ + " was gone: made again");
            r = MoveInto(system_, at.path, failedDir_, task.leaf, to, error);
        } else {
            r = FileResult::Failed;
        }
    }
    if (r == FileResult::Gone && gone(task, at, error) == TaskOutcome::Lost)
        return TaskOutcome::Lost;
    if (r != FileResult::Done) {
        problem = task.leaf + " failed (" + why + "), but " + at.path +
                  " cannot be moved into " + failedDir_ + ": " + error;
        return TaskOutcome::InProgress;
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
        notice_(error);
    TaskReport report =
        ProblemReport(to, "failed: " + why + " (" +
                              Plural(task.name.attempt, "attempt", "attempts") + ")");
    report.count = task.count;
    report_(report);
    return TaskOutcome::Failed;
}

TaskOutcome TaskOutcomes::lost(const TaskInProgress &task, const TaskPlace &at) {
    // Another consumer's, where its folder shows the task, or the task is
    // where that consumer finished it already.
    bool elsewhere =
        (!doneDir_.empty() && system_.exists(system_.join(doneDir_, task.leaf))) ||
        system_.exists(system_.join(failedDir_, task.leaf));
    std::vector<ListedEntry> owners;
    std::string error;
    if (!elsewhere && system_.list(at.running, owners, error, Listing::All))
        for (const ListedEntry &owner : owners) {
            const std::string folder = system_.join(at.running, owner.leaf);
            if (owner.regular || folder == at.owner || elsewhere) continue;
            std::vector<ListedEntry> tasks;
            if (!system_.list(folder, tasks, error, Listing::All)) continue;
            for (const ListedEntry &entry : tasks) {
                const auto name = ParseRunningName(entry.leaf);
                elsewhere = elsewhere || (name && name->leaf == task.leaf);
            }
        }
    if (elsewhere)
        notice_(task.leaf +
                ": taken back by another consumer, which took this one for dead; "
                "not done here");
    else
        notice_(task.leaf + ": its file left " + at.owner +
                " (removed, or moved away); not done here");
    return TaskOutcome::Lost;
}

} // namespace taskdrop::tool
