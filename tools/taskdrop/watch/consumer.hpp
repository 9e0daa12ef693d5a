// The consumer behind `watch`: which task files are ready, in which order
// they are handed on, how they are claimed, and when a file is a failed
// call's leftover. Portable; the operating system is reached only through
// FolderSystem, so that tests can script folders and clocks.
//
// It keeps a table of the files it knows of (file_table.hpp): a scan adds
// new names, and each file is looked at when it falls due (at once when new
// or named by an event, when it may have settled, after a back-off while its
// writer holds it), never all of them at every scan. On a share each look
// waits for round trips, so the looks at its files, their claims and the
// checks after them run on a pool of workers (worker_pool.hpp), several at
// once; what they find is handed on in the order they were begun, which is
// count order among the files due together, each as soon as it and those
// before it are done.
#pragma once

#include "os/folder_system.hpp"
#include "task/code_page.hpp"
#include "task/readiness.hpp"
#include "task/report.hpp"
#include "watch/file_table.hpp"
#include "watch/stats.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace taskdrop::tool {

class WorkerPool; // worker_pool.hpp

// A file on a share must stay unchanged this long before it is taken (ms):
// longer than a writer's connection stays stalled mid-write and alive (the
// share suite's stalls of 1, 5 and 20 s) and than the 13 to 18 s that calls
// blocked by a cut take; the README gives the trade-off.
constexpr std::int64_t kDefaultSettleMs = 20000;

// A change in what the consumer can reach: a watched folder or the claim
// folder lost, or back again; said once for each change.
struct FolderNotice {
    std::string folder;
    std::string text; // "cannot read the folder: ...", "the folder is back"
    bool lost = false;
};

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

class Consumer {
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
    // Movable until it starts its workers.
    Consumer(Consumer &&) noexcept;
    ~Consumer();

    // Tasks taken go to `handOff` (see HandOff).
    void handOffTo(HandOff handOff) { handOff_ = std::move(handOff); }
    // The loop serves `companion` too (not owned).
    void serveWith(LoopCompanion *companion) { companion_ = companion; }
    // Claims nothing more from now on; the round ends, and run() ends with
    // 1 and `why`.
    void halt(std::string why);

    // Creates the claim folders, checks that a claim can move a file from
    // each folder into DIR, and starts watching; false with `error`.
    bool start(std::string &error);
    // One round: a scan of all the folders (or only the entries named by
    // events), then a look at every file due now, waiting for all of them.
    // Hands on what is ready, in count order. A folder that cannot be read
    // is reported once and looked at again in the next rounds. False with
    // `error` when no folder can be read, or a file cannot be claimed.
    bool pass(const std::vector<Changed> *only, std::string &error);
    // True while some file is still being written (or settling).
    bool inProgress() const;
    // The steady time at which the next file waiting to settle may be ready.
    std::int64_t nextDue() const;
    // Rounds until `once` is done, or forever; the exit code: 1 when no
    // folder is left or a claim failed, and at the end of `once` when
    // errors were reported.
    int run(std::string &error);
    // What it has done so far, and what the last scan left waiting.
    const ConsumerStats &stats() const { return stats_; }
    // The same, for what finishes the tasks it hands off (their counters).
    ConsumerStats &stats() { return stats_; }
    // What run() does besides its rounds (service status, metrics,
    // progress): called once the folders are watched, after each round and
    // after each file looked at; it returns the steady time (ms) by which it
    // wants to be called again, which bounds run()'s waits. Called from the
    // loop itself, so that a loop that hangs stops calling.
    using Tick = std::function<std::int64_t()>;
    void setTick(Tick tick) { tick_ = std::move(tick); }

  private:
    // What a look at one file is given: a copy of what is known of it, so
    // that a worker needs nothing of the table.
    struct Job {
        std::size_t folder = 0;
        std::string leaf;
        bool listedRegular = false;
        FileHistory history;
        unsigned long long serial = 0; // makes this consumer's own names
    };
    // What came of a look.
    enum class Step {
        Looked,   // judged: gone, handed on before, no task, or not ready
        Printed,  // ready and handed on where it is (no claim)
        Taken,    // claimed, the file read, unchanged: to be handed on
        Lost,     // another consumer claimed it first
        Adopted,  // claimed, but not the file read (or changed since)
        SetAside, // a leftover, or a task that does not decode: moved aside
                  // where claiming (else left), to be reported
        Waits,    // another consumer moved it first, or the claim folder is
                  // gone: forgotten, looked at again at the next scan
        Failed    // a claim failed: `error`
    };
    struct Outcome {
        Step step = Step::Looked;
        Assessment assessment;
        FileHistory history;
        std::string to; // where the file is now (Taken, Adopted, SetAside)
        std::string error;
        std::int64_t kept = 0;     // bytes of the reading held until handed on
        std::int64_t closedNs = 0; // the file's modification time: its writer's close
        bool abandoned = false;    // SetAside: a leftover, not a failed task
        bool claimFolderGone = false; // the claim folder was not there
    };
    // A look begun and not yet applied; handed on in the order begun.
    struct Flight {
        KnownFile *file = nullptr;
        Job job;
        Outcome outcome;
        bool done = false; // guarded by Flights::mutex
    };
    struct Flights; // the looks in flight, shared with the workers
    // A file this consumer moved that was not the one it had read (or had
    // changed since): looked at where it is until complete (or a leftover).
    struct Adopted {
        std::size_t folder = 0;
        std::string leaf;
        FileHistory history;
        std::int64_t dueMs = 0;
        bool inProgress = false;
    };

    // A listing of every folder, read on a thread of its own while the
    // consumer goes on (a large folder on a share takes many round trips).
    struct Listing {
        std::vector<std::vector<ListedEntry>> entries; // by folder
        std::vector<std::string> errors;               // by folder: why not read
        // The first sights of names new since the last listing, taken at
        // once (on a share the client has their attributes from the listing
        // only for a moment), by folder and name, and when.
        std::vector<std::map<std::string, Look>> seen;
        LookTime seenAt;
        bool done = false; // guarded by Flights::mutex
    };
    // Lists every folder now.
    void list(Listing &listing);
    // A full scan from a listing: new names noted (due now), vanished ones
    // forgotten, and on local folders the files whose events tell looked at
    // again. A folder that cannot be read is said once and waits; false
    // with `error` when none can be read.
    bool merge(Listing &listing, bool eventsLost, std::string &error);
    // Starts a listing on its own thread, or lists now where there is none.
    void beginScan();
    void noteChanged(const std::vector<Changed> &changed);
    // Begins the looks at the files due now, as far as the workers take
    // them; those on the consumer's own thread are done at once.
    void dispatch();
    // Applies the looks done, in the order begun; with `all`, waits for
    // every one in flight. False with `error` when a claim failed.
    bool collect(bool all, std::string &error);
    void apply(Flight &flight);
    // Applies what a first sight found (taken by the lister).
    void firstSight(KnownFile &file, const Look &look, const LookTime &when);
    // True where a first sight takes the attributes alone.
    bool settles(std::size_t folder);
    void forget(KnownFile &file);
    // True when the listing being read is done.
    bool listed();
    // Looks at the adopted files due by now.
    void visitAdopted(bool all);
    // Hands a report on, flushing every few milliseconds.
    void emit(const TaskReport &report);
    void flushNow();

    // The work on one file, on any thread.
    Outcome work(const Job &job);
    void takeReady(const Job &job, Look &look, Outcome &o);
    // Moves the file read into `dir` when claiming (with a .error.json
    // beside it `withWhy`): a leftover, or a task that does not decode.
    void setAside(const Job &job, Look &look, Outcome &o, const std::string &dir,
                  bool withWhy);
    // Writes the failure record beside the failed task at `to` (why:
    // `report.problem`); says so in the report when it cannot.
    void writeWhy(const std::string &to, TaskReport &report);
    // Hands on a task claimed to `at` (where it is now), whose writer closed
    // it at `closedNs` (its modification time).
    void handOn(TaskReport report, std::size_t folder, const std::string &leaf,
                const std::string &at, std::int64_t closedNs);
    // An adopted file that is not handed on: moved into `dir` (when
    // claiming), counted and reported.
    void setAsideAdopted(const std::string &path, const std::string &leaf,
                         const std::string &dir, TaskReport report,
                         std::uint64_t &counter);
    // Notes whether `path` (a watched folder, or the claim folder) can be
    // reached, and says when that changed.
    void noteReach(const std::string &path, bool reachable, bool &lost,
                   const std::string &why);
    // True while the claim folder is there; said once when it is not.
    bool claimFolderThere();
    // How many more tasks may be taken now (the companion's room).
    std::size_t room() const;
    bool stopRequested() const;
    int end(int code);
    // Where a claim moves a file, and under which leaf: exactly that one
    // (a private name), or that one or the first free of ".1", ".2", ...
    struct Destination {
        std::string dir, leaf;
        bool exact = false;
    };
    Destination destinationOf(const Job &job) const;
    // Claims the file that was read (`read`, still held) to `into`; `same`
    // tells whether the file moved is the one read, unchanged (else it is
    // ours now, and settles where it is). Gone when another consumer has it.
    // The claim step of every way a file leaves a watched folder (taken,
    // deleted, in progress, set aside).
    FileResult claim(const Job &job, const Destination &into, Look &read,
                     std::string &to, bool &same, std::string &error);
    // This consumer's own name for the job's file.
    std::string ownLeaf(const Job &job) const;
    // Makes the claim folder's `.claiming` folders (claim.hpp).
    bool makeClaimingFolders(std::string &error);
    bool pooled(std::size_t folder) const;
    // When the consumer must look again without an event: the next file or
    // adopted file due, or the next scan.
    std::int64_t wakeAt(std::int64_t nextScanMs) const;
    std::size_t flightLimit() const;
    // Bytes of the readings of looks done and not yet handed on.
    std::int64_t heldBytes() const;

    FolderSystem &system_;
    ConsumerOptions options_;
    ReadinessRules rules_;
    Sink sink_;
    std::function<void()> flush_;
    HandOff handOff_;
    LoopCompanion *companion_ = nullptr;
    bool halted_ = false;
    std::string haltReason_;
    std::vector<bool> share_;
    std::string abandonedDir_;
    std::string failedDir_;
    // Per folder, and for the claim folder: lost until it can be read again.
    std::vector<bool> lost_;
    bool claimLost_ = false;
    // This consumer's own names: "." leaf "." tag "." n, new for every claim
    // (a file under one it used may still be waiting to be complete).
    std::string tag_;
    unsigned long long claims_ = 0;
    FileTable table_;
    // Which scan listed each file last (files a scan does not list are
    // forgotten).
    std::uint64_t scans_ = 0;
    // Adopted files, by where they are now.
    std::map<std::string, Adopted> adopted_;
    std::unique_ptr<Flights> flights_;
    std::unique_ptr<WorkerPool> pool_; // after flights_: joined first
    // The listing being read, and the thread that reads it.
    std::unique_ptr<Listing> listing_;
    std::unique_ptr<WorkerPool> lister_;
    // Files forgotten while a listing was read: it may still show them.
    std::set<std::pair<std::size_t, std::string>> forgotten_;
    // The names the last listing found, by folder (the lister's own).
    std::vector<std::unordered_set<std::string>> listedBefore_;
    std::int64_t lastFlushMs_ = 0;
    ConsumerStats stats_;
    Tick tick_;
    std::int64_t nextTick_ = 0;
    // Sets the gauges from what the table holds.
    void noteWaiting();
    // Counts a task handed on, and how long after its writer's close.
    void noteTaken(std::int64_t closedNs);
    void callTick();
};

} // namespace taskdrop::tool
