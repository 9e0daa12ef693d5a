#include "exec/task_outcomes.hpp"

#include "exec/failure_record.hpp"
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

TaskOutcome TaskOutcomes::acknowledge(const TaskInProgress &task,
                                      const std::string &path) {
    std::string to, error;
    const FileResult r = doneDir_.empty()
                             ? system_.remove(path, error)
                             : MoveInto(system_, path, doneDir_, task.leaf, to, error);
    if (r == FileResult::Gone) return lost(task);
    if (r == FileResult::Done) return TaskOutcome::Done;
    notice_(task.leaf + ": its command succeeded, but " + path + " cannot be " +
            (doneDir_.empty() ? "deleted" : "moved") + ": " + error +
            "; it stays in progress");
    return TaskOutcome::InProgress;
}

TaskOutcome TaskOutcomes::fail(const TaskInProgress &task, const std::string &path,
                               const std::string &why, const CommandEnd *end,
                               const std::string &errorTail) {
    std::string to, error;
    const FileResult r = MoveInto(system_, path, failedDir_, task.leaf, to, error);
    if (r == FileResult::Gone) return lost(task);
    if (r != FileResult::Done) {
        notice_(task.leaf + " failed (" + why + "), but " + path +
                " cannot be moved into " + failedDir_ + ": " + error +
                "; it stays in progress");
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

TaskOutcome TaskOutcomes::lost(const TaskInProgress &task) {
    notice_(task.leaf +
            ": taken back by another consumer, which took this one for dead; "
            "not done here");
    return TaskOutcome::Lost;
}

} // namespace taskdrop::tool
