// How a task in progress leaves this owner: acknowledged (its command
// succeeded: moved into DIR, or deleted), failed (its attempts spent, or
// nothing to run it with: moved into the failed folder beside its failure
// record, and reported once), or lost (another consumer took it back, taking
// this one for dead: not done here). Where the move cannot be made, the
// task stays in progress, and that is said.
#pragma once

#include "exec/task_in_progress.hpp"
#include "os/command.hpp"
#include "os/folder_system.hpp"
#include "os/machine.hpp"
#include "task/report.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace taskdrop::tool {

// How an attempt ended, in words: the reason of a failure ("exit status 3",
// "timed out after 1.5 s", ...); `timeoutMs` is --timeout.
std::string AttemptEndText(const CommandEnd &end, std::int64_t timeoutMs);

// What became of a task.
enum class TaskOutcome {
    Done,      // acknowledged
    Failed,    // in the failed folder, reported
    Lost,      // taken back by another consumer
    InProgress // it could not be moved: it stays where it is
};

class TaskOutcomes {
  public:
    // Prints the report of a failed task on watch's output.
    using Report = std::function<void(const TaskReport &)>;
    // Told what watch says of a task ("...: taken back by another consumer...").
    using Notice = std::function<void(const std::string &text)>;

    // `doneDir`: DIR, or empty where a task done is deleted; `self`: the
    // consumer a failure record names.
    TaskOutcomes(FolderSystem &system, std::string doneDir, std::string failedDir,
                 ProcessIdentity self, Report report, Notice notice);

    // Makes the failed folder; false with `error`.
    bool makeFolders(std::string &error);
    // The task at `path` is done: moved into DIR, or deleted.
    TaskOutcome acknowledge(const TaskInProgress &task, const std::string &path);
    // The task at `path` failed because of `why` (its last attempt's end
    // `end` and the tail of its standard error, where one ran): moved into
    // the failed folder beside its record, and reported.
    TaskOutcome fail(const TaskInProgress &task, const std::string &path,
                     const std::string &why, const CommandEnd *end,
                     const std::string &errorTail);
    // Another consumer took the task back: said.
    TaskOutcome lost(const TaskInProgress &task);

  private:
    FolderSystem &system_;
    std::string doneDir_, failedDir_;
    ProcessIdentity self_;
    Report report_;
    Notice notice_;
};

} // namespace taskdrop::tool
