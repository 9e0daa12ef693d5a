// How a task in progress leaves this owner: acknowledged (its command
// succeeded: moved into DIR, or deleted), failed (its attempts spent, or
// nothing to run it with: moved into the failed folder beside its failure
// record, and reported once), or lost (its file left the owner's folder:
// another consumer took it back, taking this one for dead, or it was
// removed; not done here). Where the move cannot be made now (a file
// system read-only, the claim folder moved away), the task stays in
// progress, and the problem is given back, for the move to be tried again.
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
    Lost,      // taken back by another consumer, or removed
    InProgress // it could not be moved now: it stays where it is
};

// Where a task in progress is: its file, its owner's folder, and the folder
// of tasks in progress that holds the owners' folders.
struct TaskPlace {
    std::string path;
    std::string owner;
    std::string running;
};

class TaskOutcomes {
  public:
    // Prints the report of a failed task on watch's output.
    using Report = std::function<void(const TaskReport &)>;
    // Told what watch says of a task ("...: taken back by another consumer...",
    // a folder made again).
    using Notice = std::function<void(const std::string &text)>;

    // `doneDir`: DIR, or empty where a task done is deleted; `self`: the
    // consumer a failure record names.
    TaskOutcomes(FolderSystem &system, std::string doneDir, std::string failedDir,
                 ProcessIdentity self, Report report, Notice notice);

    // Makes the failed folder; false with `error`.
    bool makeFolders(std::string &error);
    // Makes the failed folder again when it is gone, and says so.
    void makeFoldersAgain();
    // The task at `at` is done: moved into DIR, or deleted. InProgress with
    // `problem` (what could not be done, and why) when it cannot be now.
    TaskOutcome acknowledge(const TaskInProgress &task, const TaskPlace &at,
                            std::string &problem);
    // The task at `at` failed because of `why` (its last attempt's end
    // `end` and the tail of its standard error, where one ran): moved into
    // the failed folder beside its record, and reported. InProgress with
    // `problem` when it cannot be now.
    TaskOutcome fail(const TaskInProgress &task, const TaskPlace &at,
                     const std::string &why, const CommandEnd *end,
                     const std::string &errorTail, std::string &problem);
    // The task's file is gone from `at`: said, with who has it where that
    // can be seen (another owner's folder).
    TaskOutcome lost(const TaskInProgress &task, const TaskPlace &at);
    // The file of a task at `at` is gone: Lost, or InProgress where its
    // folder of tasks in progress is gone too (the claim folder moved away,
    // say: it may come back), with `problem` (why it is not there).
    TaskOutcome gone(const TaskInProgress &task, const TaskPlace &at,
                     std::string &problem);

  private:
    FolderSystem &system_;
    std::string doneDir_, failedDir_;
    ProcessIdentity self_;
    Report report_;
    Notice notice_;
};

} // namespace taskdrop::tool
