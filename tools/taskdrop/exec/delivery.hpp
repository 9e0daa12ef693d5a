// watch --exec: a command per task, and the task done only when the command
// succeeds. A task claimed sits in this consumer's folder of tasks in
// progress (ROOT/.running/OWNER/, ROOT being DIR with --claim, or each
// watched folder with --delete) under its leaf and the attempts begun
// (task_….dat~2); the owner marks that it lives (OWNER/alive, every
// --interval). Exit status 0 is the acknowledgement: the task is moved into
// DIR, or deleted. Another status, a signal or the time limit is a failure:
// tried again after a delay that doubles (--retry-delay, at most a minute),
// up to --attempts, then moved into the failed folder with NAME.error.json
// and reported once. A final move that cannot be made now (a file system
// read-only for a while, the claim folder moved away) is tried again after
// a wait that doubles, said once. A command ended by watch (a stop, a
// reload, the lease lapsed), or one that could not be started, is no
// attempt. Tasks of owners that are dead are taken back by a no-replace
// move into the own folder and run again, their attempts kept. Every move
// is a no-replace rename: of two consumers, one wins, and the other notices
// that it lost the task. A file that a replicated file system gave a second
// name (GlusterFS healing a rename a cut-off client made), in progress at
// two owners, is kept by the lower of its two names in byte order; the other
// owner drops its name before running it.
//
// Delivery holds the tasks in progress and moves each through its attempts;
// the parts it owns do the rest: the owner's marks and lease
// (owner_marks.hpp), taking tasks back (reclaim.hpp), the attempts waiting
// (attempt_queue.hpp), the commands' threads (command_runner.hpp), and how a
// task leaves (task_outcomes.hpp).
#pragma once

#include "exec/attempt_queue.hpp"
#include "exec/command_runner.hpp"
#include "exec/owner_marks.hpp"
#include "exec/reclaim.hpp"
#include "exec/task_in_progress.hpp"
#include "exec/task_outcomes.hpp"
#include "os/folder_system.hpp"
#include "task/code_page.hpp"
#include "watch/consumer.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace taskdrop::tool {

struct DeliveryOptions {
    std::string command;
    std::size_t jobs = 1;       // commands at once
    std::int64_t timeoutMs = 0; // 0: none
    unsigned attempts = 3;
    std::int64_t retryDelayMs = 1000;
    std::int64_t reclaimAfterMs = 120000;
    std::int64_t intervalMs = 1000; // the marks and the looks at other owners
    std::int64_t maxSize = 0;       // as --max-size, for tasks read again
    // Where the folders of tasks in progress are (DIR; or each watched
    // folder with --delete), and per watched folder, its root.
    std::vector<std::string> roots;
    std::vector<std::size_t> rootOf;
    std::string doneDir; // DIR with --claim; empty: a task done is deleted
    std::string failedDir;
    std::string version;
    // The owner folders (names) of this process's earlier consumers (before
    // a reload): theirs are taken back at once, though the process runs.
    std::vector<std::string> earlierOwners;
    // Told what watch should say: tasks taken back or lost, moves that
    // failed, a stop waiting for commands (unset: nobody is).
    std::function<void(const std::string &text)> notice;
    // At a stop, true once the commands still running are to end now
    // rather than after their grace (a second Ctrl+C); unset: never.
    std::function<bool()> endNow;
};

class Delivery final : public LoopCompanion {
  public:
    // `report` prints the report of a failed task on watch's output.
    using Report = std::function<void(const TaskReport &)>;

    Delivery(FolderSystem &system, DeliveryOptions options, CodePage codePage,
             Report report);
    ~Delivery() override;

    // Per watched folder, where its tasks are claimed into.
    std::vector<std::string> claimDirs() const;
    // The name of this owner's folder in each root.
    const std::string &ownerName() const { return marks_.name(); }
    // Counts what it does in `stats` (the consumer's).
    void countInto(ConsumerStats &stats) { stats_ = &stats; }
    // Makes the folders of tasks in progress, this owner's folder in each,
    // owner.json and the first mark; false with `error`.
    bool start(std::string &error);
    // A task the consumer claimed into one of those folders.
    void take(TaskReport &&report, const Taken &taken);

    std::size_t room() override;
    bool serve(std::string &error) override;
    std::int64_t nextDue() override;
    bool idle() override;
    void finish() override;

  private:
    enum class Renamed { Yes, Lost, Failed };

    void say(const std::string &text) const;
    std::string pathOf(const TaskInProgress &task) const;
    TaskPlace placeOf(const TaskInProgress &task) const;
    // The keeper still runs, or another was started (owner.json says which).
    void checkKeeper();
    AttemptQueue::Entry entryOf(std::uint64_t id) const;
    std::uint64_t add(TaskInProgress task);
    // A task taken back from a dead owner (or, `earlier`, taken over from
    // this process's consumer before a reload).
    void takenBack(std::size_t root, const RunningName &name, bool earlier);
    // Begins the next attempts ready, as far as commands may run.
    void beginReady();
    // Begins the next attempt of a task: counted on disk, then its command
    // started.
    void beginAttempt(std::uint64_t id);
    // Handles the commands that ended.
    void collect();
    void ended(const CommandRunner::Ended &command);
    // Renames the task in the own folder to `to` (another free tag if taken).
    Renamed rename(std::uint64_t id, RunningName to);
    void fail(std::uint64_t id, const std::string &why, const CommandEnd *end,
              const std::string &errorTail);
    // Makes the task's final move (its `finishing`), or waits to try again.
    void finishTask(std::uint64_t id);
    // Tries again the final moves due by `nowMs`.
    void finishDue(std::int64_t nowMs);
    // True when the task's file has a second name in another owner's folder
    // that keeps it (the lower of the two): this name is dropped, the task
    // forgotten, and that is said.
    bool droppedForSecondName(std::uint64_t id);
    // The task left this owner (or stays, no longer held): counted and
    // forgotten.
    void settle(std::uint64_t id, TaskOutcome outcome);
    void noteGauges();

    FolderSystem &system_;
    DeliveryOptions options_;
    CodePage codePage_;
    ConsumerStats ownStats_;
    ConsumerStats *stats_ = &ownStats_;
    ProcessIdentity self_;
    // In this order: the commands' threads ask the marks' lease, and end
    // before the marks go.
    OwnerMarks marks_;
    CommandRunner runner_;
    Reclaim reclaim_;
    AttemptQueue queue_;
    TaskOutcomes outcomes_;

    std::map<std::uint64_t, TaskInProgress> tasks_; // every task held
    std::uint64_t lastId_ = 0;
    bool stopping_ = false, finished_ = false;
};

} // namespace taskdrop::tool
