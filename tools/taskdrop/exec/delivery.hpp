// watch --exec: a command per task, and the task done only when the command
// succeeds. A task claimed sits in this consumer's folder of tasks in
// progress (ROOT/.running/OWNER/, ROOT being DIR with --claim, or each
// watched folder with --delete) under its leaf and the attempts begun
// (task_….dat~2); the owner marks that it lives (OWNER/alive, every
// --interval). Exit status 0 is the acknowledgement: the task is moved into
// DIR, or deleted. Another status, a signal or the time limit is a failure:
// tried again after a delay that doubles (--retry-delay, at most a minute),
// up to --attempts, then moved into the failed folder with NAME.error.json
// and reported once. Tasks of owners that are dead are taken back by a
// no-replace move into the own folder and run again, their attempts kept.
// Every move is a no-replace rename: of two consumers, one wins, and the
// other notices that it lost the task.
#pragma once

#include "exec/command_output.hpp"
#include "exec/owner.hpp"
#include "exec/running_name.hpp"
#include "os/command.hpp"
#include "os/folder_system.hpp"
#include "os/machine.hpp"
#include "task/code_page.hpp"
#include "watch/consumer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace taskdrop::tool {

// The longest delay before an attempt is tried again.
constexpr std::int64_t kLongestRetryDelayMs = 60000;

// The delay after attempt `failed` (1, 2, ...) failed: `firstMs`, doubled
// for each attempt after the first, at most kLongestRetryDelayMs.
std::int64_t RetryDelayMs(std::int64_t firstMs, unsigned failed);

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
    const std::string &ownerName() const { return ownerName_; }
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
    struct Task {
        std::string leaf; // task_….dat
        std::int64_t count = 0;
        std::size_t root = 0;
        RunningName name; // its name in the own folder now
        // The consumer's reading, for its first attempt here; later ones
        // read the file again.
        std::optional<TaskReport> report;
        // What this consumer saw of its attempts (wall-clock ns).
        std::int64_t firstStartedNs = 0, lastStartedNs = 0, lastEndedNs = 0;
    };
    // A command running in a thread of its own.
    struct Job {
        explicit Job(std::string prefix) : output(std::move(prefix)) {}
        CommandRun run;
        PrefixedOutput output;
        CommandEnd end;                  // set by the thread before it ends
        std::atomic<bool> stop{false};   // asked to end (watch stops)
        std::atomic<bool> lapsed{false}; // ended: the marks had lapsed
        std::thread thread;
    };
    // Ready to run, in count order.
    using Order = std::tuple<std::int64_t, std::string, std::uint64_t>;
    enum class Renamed { Yes, Lost, Failed };

    Owner owner() const; // what owner.json says
    std::string pathOf(const Task &task) const;
    std::uint64_t enqueue(Task task);
    void ready(std::uint64_t id);
    void forget(std::uint64_t id);
    bool mark();
    // Looks at the other owners' folders and takes back the tasks of the
    // dead ones.
    void scan();
    void takeBack(std::size_t root, const std::string &folder, const std::string &who);
    // Removes an owner's folder that holds no task any more; the number of
    // tasks still in it (then it is kept).
    std::size_t removeOwnerFolder(const std::string &folder);
    void startReady();
    void start(std::uint64_t id);
    RunVerdict verdict(Job &job);
    // Handles the commands that ended.
    void collect();
    void ended(std::uint64_t id, const CommandEnd &end, const std::string &errorTail,
               bool lapsed);
    void acknowledge(std::uint64_t id);
    void fail(std::uint64_t id, const std::string &why, const CommandEnd *end,
              const std::string &errorTail);
    void lost(std::uint64_t id);
    // Renames the task in the own folder to `to` (another free tag if taken).
    Renamed rename(std::uint64_t id, RunningName to);
    void noteGauges();

    FolderSystem &system_;
    DeliveryOptions options_;
    CodePage codePage_;
    Report report_;
    ConsumerStats ownStats_;
    ConsumerStats *stats_ = &ownStats_;
    ProcessIdentity self_;
    std::int64_t keeperPid_ = 0;
    std::uint64_t keeperStart_ = 0;
    OwnerJudge judge_;
    std::string ownerName_;
    std::vector<std::string> own_; // per root, this owner's folder

    std::map<std::uint64_t, Task> tasks_; // every task held
    std::uint64_t lastId_ = 0;
    std::set<Order> ready_;
    std::multimap<std::int64_t, std::uint64_t> waiting_; // retries, by when
    std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;

    std::mutex endedLock_;
    std::condition_variable endedSignal_;
    std::vector<std::uint64_t> endedIds_; // jobs whose thread is done

    // Until when, on the steady clock, this owner's tasks are surely its own:
    // half of --reclaim-after after the last round of marks began. Past it,
    // commands are ended and none is started: another consumer may take
    // the tasks back.
    std::atomic<std::int64_t> leaseUntil_{0};
    std::uint64_t marks_ = 0;
    std::int64_t nextMark_ = 0, nextScan_ = 0;
    bool stopping_ = false, finished_ = false;
    std::atomic<bool> endNow_{false}; // a stop's commands end now, not gently
};

} // namespace taskdrop::tool
