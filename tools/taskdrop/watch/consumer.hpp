// The consumer behind `watch`: which task files are ready, in which order
// they are handed on, how they are claimed, and when a file is a failed
// call's leftover. Portable; the operating system is reached only through
// FolderSystem, so that tests can script folders and clocks.
//
// It keeps a table of the files it knows of (file_table.hpp): a scan adds
// new names (folder_scan.hpp), and each file is looked at when it falls due
// (at once when new or named by an event, when it may have settled, after a
// back-off while its writer holds it), never all of them at every scan. The
// work on one file, its look, its claim and the check after it, is the
// taker's (taker.hpp); on a share each look waits for round trips, so the
// looks at its files run on a pool of workers, several at once, and the look
// queue (look_queue.hpp) hands on what they find in the order they were
// begun, which is count order among the files due together. Files claimed
// that were not the ones read are adopted (adopted_files.hpp); the claim
// folder is watched for going away (claim_folder_reach.hpp). The Consumer
// itself is the loop that drives them: its rounds, its waits, and what it
// hands on.
#pragma once

#include "os/folder_system.hpp"
#include "task/code_page.hpp"
#include "task/report.hpp"
#include "watch/folder_reach.hpp"
#include "watch/look_queue.hpp"
#include "watch/stats.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace taskdrop::tool {

class AdoptedFiles;     // adopted_files.hpp
class ClaimFolderReach; // claim_folder_reach.hpp
class FolderScan;       // folder_scan.hpp
class Taker;            // taker.hpp
class WatchedFolders;   // watched_folders.hpp
struct AdoptedEnd;

// A file on a share must stay unchanged this long before it is taken (ms):
// longer than a writer's connection stays stalled mid-write and alive (the
// share suite's stalls of 1, 5 and 20 s) and than the 13 to 18 s that calls
// blocked by a cut take; the README gives the trade-off.
constexpr std::int64_t kDefaultSettleMs = 20000;

struct ConsumerOptions {
    std::vector<std::string> folders;
    std::string claimDir; // empty: files are not moved
    bool remove = false;  // delete each file once taken
    // Per folder, where its tasks are claimed into while their command runs
    // (watch --exec: this consumer's folder of tasks in progress), under the
    // leaf and "~0"; empty: claimed into claimDir, or under a private name.
    std::vector<std::string> inProgressDirs;
    bool once = false;                        // take what is there, then end
    std::int64_t settleMs = kDefaultSettleMs; // a share's file: unchanged this long
    std::int64_t abandonMs = 60000;           // incomplete this long: a leftover
    std::int64_t intervalMs = 1000;           // full rescan (shares: the scan)
    std::int64_t maxSize = static_cast<std::int64_t>(kDefaultMaxSize);
    // Files of shares looked at (and claimed) at once; 0: one at a time, on
    // the consumer's own thread (as local folders always are).
    std::size_t shareWorkers = 16;
    // Workers that look at (and claim) the files of local folders, several
    // at once, so that their system calls overlap; 0: the consumer's own
    // thread. What is handed on keeps the order the looks were begun in.
    std::size_t localWorkers = 0;
    // Set: a task whose texts do not decode from it is failed, not handed
    // on: moved into DIR/failed/ beside a .error.json when claiming (left in
    // place otherwise) and reported with its fields raw.
    std::optional<CodePage> codePage;
    // Told of folders lost and back (unset: nobody is).
    std::function<void(const FolderNotice &)> notice;
    // Whether a stop was asked: the consumer then ends after the pass it is
    // in, its output written (unset: a stop of the process, StopRequested).
    std::function<bool()> stopRequested;
};

// A task that a consumer claimed and handed on: where its file is now, and
// its name in the folder it was taken from (where it goes back if it is not
// handed on after all).
struct Taken {
    std::string path;
    std::string home;
    std::string leaf;
};

// What runs beside the consumer in its loop (the commands of watch --exec):
// it bounds how many tasks are taken, has a turn after every round and wait,
// and says when it holds nothing more.
class LoopCompanion {
  public:
    virtual ~LoopCompanion() = default;
    // How many more tasks may be taken now.
    virtual std::size_t room() = 0;
    // Its own work; false, with `error`, ends the loop.
    virtual bool serve(std::string &error) = 0;
    // When it wants its next turn (steadyMs), though nothing wakes the loop.
    virtual std::int64_t nextDue() = 0;
    // True when nothing it holds is still to be done (--once ends then).
    virtual bool idle() = 0;
    // The loop ends (stopped, done, or failed): winds down what it runs.
    virtual void finish() = 0;
};

// The loop, and the one who hands on what its parts find.
class Consumer final : private LookQueue::Client {
  public:
    // `sink` receives every task and every report of a file that is none.
    using Sink = std::function<void(const TaskReport &)>;
    // Receives each task claimed (or deleted, or moved) instead of `sink`,
    // and finishes it: a task handed off is never deleted by the consumer.
    using HandOff = std::function<void(TaskReport &&, const Taken &)>;

    // `flush` runs when what was handed on should be out: after each round
    // that handed something on, and every few milliseconds while many are.
    Consumer(FolderSystem &system, ConsumerOptions options, Sink sink,
             std::function<void()> flush = {});
    // Movable between its rounds (its parts stay where they are).
    Consumer(Consumer &&) noexcept;
    ~Consumer();

    // Tasks taken go to `handOff` (see HandOff).
    void handOffTo(HandOff handOff);
    // The loop serves `companion` too (not owned).
    void serveWith(LoopCompanion *companion) { companion_ = companion; }
    // Claims nothing more from now on; the round ends, and run() ends with
    // 1 and `why`.
    void halt(std::string why);

    // Creates the claim folders, checks that a claim can move a file from
    // each folder into DIR, and starts watching; false with `error`.
    bool start(std::string &error);
    // Rounds until `once` is done, or forever; the exit code: 1 when no
    // folder is left or a claim failed, and at the end of `once` when
    // errors were reported.
    int run(std::string &error);
    // One round of run()'s, done whole on this thread, without a wait before
    // it (the tests' way in): a scan of all the folders read here (or, with
    // `only`, none: the entries events named), then a look at every file due
    // now, waiting for all of them. Hands on what is ready, in count order.
    // A folder that cannot be read is reported once and looked at again in
    // the next rounds. False with `error` when no folder can be read, or a
    // file cannot be claimed.
    bool pass(const std::vector<Changed> *only, std::string &error);
    // True while some file is still being written (or settling).
    bool inProgress() const;
    // The steady time at which the next file waiting to settle may be ready.
    std::int64_t nextDue() const;
    // What it has done so far, and what the last scan left waiting.
    const ConsumerStats &stats() const { return *stats_; }
    // The same, for what finishes the tasks it hands off (their counters).
    ConsumerStats &stats() { return *stats_; }
    // What run() does besides its rounds (service status, metrics,
    // progress): called once the folders are watched, after each round and
    // after each file looked at; it returns the steady time (ms) by which it
    // wants to be called again, which bounds run()'s waits. Called from the
    // loop itself, so that a loop that hangs stops calling.
    using Tick = std::function<std::int64_t()>;
    void setTick(Tick tick) { tick_ = std::move(tick); }

  private:
    // One round: the files events named noted, the listing merged when one
    // has been read (`scanned`), the looks due begun and those done applied
    // (with `whole`, every look due now, waited for), then the adopted
    // files due. False with `error` when no folder is left or a claim
    // failed.
    bool round(const std::vector<Changed> &changed, bool whole, bool &scanned,
               std::string &error);
    // The look queue's client: room for looks, what a look found, ticks.
    std::size_t room() override;
    void apply(KnownFile &file, LookOutcome &outcome) override;
    void tick() override;
    // What became of an adopted file; false when the round is to end.
    bool ended(AdoptedEnd &&end);
    // Hands a report on, flushing every few milliseconds.
    void emit(const TaskReport &report);
    void flushNow();
    // Hands on a task claimed to `at` (where it is now), whose writer closed
    // it at `closedNs` (its modification time).
    void handOn(TaskReport report, std::size_t folder, const std::string &leaf,
                const std::string &at, std::int64_t closedNs);
    // Counts a report of a file that is no task, and hands it on.
    void reportError(const TaskReport &report);
    // Counts a task handed on, and how long after its writer's close.
    void noteTaken(std::int64_t closedNs);
    // Sets the gauges from what the table holds.
    void noteWaiting();
    // How many more tasks may be taken now (the companion's room).
    std::size_t companionRoom() const;
    bool stopRequested() const;
    int end(int code);
    // When the consumer must look again without an event: the next file or
    // adopted file due, or the next scan.
    std::int64_t wakeAt() const;

    FolderSystem &system_;
    ConsumerOptions options_;
    Sink sink_;
    std::function<void()> flush_;
    HandOff handOff_;
    LoopCompanion *companion_ = nullptr;
    bool halted_ = false;
    std::string haltReason_;
    std::int64_t lastFlushMs_ = 0;
    Tick tick_;
    std::int64_t nextTick_ = 0;
    // The parts, each where it stays when the consumer moves (they know of
    // each other, and workers of them); the later ones end first.
    std::unique_ptr<ConsumerStats> stats_;
    std::unique_ptr<FileTable> table_;
    std::unique_ptr<WatchedFolders> folders_;
    std::unique_ptr<ClaimFolderReach> claimFolder_; // with a claim folder
    std::unique_ptr<Taker> taker_;
    std::unique_ptr<AdoptedFiles> adopted_;
    std::unique_ptr<FolderScan> scan_;
    std::unique_ptr<LookQueue> looks_;
};

} // namespace taskdrop::tool
