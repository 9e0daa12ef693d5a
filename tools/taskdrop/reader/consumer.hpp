// The consumer behind `watch`: which task files are ready, in which order
// they are handed on, how they are claimed, and when a file is a failed
// call's leftover. Portable; the operating system is reached only through
// FolderSystem, so that tests can script folders and clocks.
#pragma once

#include "code_page.hpp"
#include "consumer_stats.hpp"
#include "folder_system.hpp"
#include "readiness.hpp"
#include "report.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace taskdrop::tool {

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
    bool once = false;              // take what is there, then end
    std::int64_t settleMs = 2000;   // a share's file: unchanged this long
    std::int64_t abandonMs = 60000; // incomplete this long: a leftover
    std::int64_t intervalMs = 1000; // full rescan (shares: the scan)
    std::int64_t maxSize = static_cast<std::int64_t>(kDefaultMaxSize);
    // Set: a task whose texts do not decode from it is failed, not handed
    // on: moved into DIR/failed/ beside a .error.json when claiming (left in
    // place otherwise) and reported with its fields raw.
    std::optional<CodePage> codePage;
    // Told of folders lost and back (unset: nobody is).
    std::function<void(const FolderNotice &)> notice;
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
// it bounds how many tasks a pass takes, has a turn after every pass and
// wait, and says when it holds nothing more.
class LoopCompanion {
  public:
    virtual ~LoopCompanion() = default;
    // How many more tasks a pass may take now.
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

    // `flush` runs after each batch and each pass that handed something on.
    Consumer(FolderSystem &system, ConsumerOptions options, Sink sink,
             std::function<void()> flush = {});

    // Tasks taken go to `handOff` (see HandOff).
    void handOffTo(HandOff handOff) { handOff_ = std::move(handOff); }
    // The loop serves `companion` too (not owned).
    void serveWith(LoopCompanion *companion) { companion_ = companion; }
    // Claims nothing more from now on; the pass ends, and run() ends with 1
    // and `why`.
    void halt(std::string why);

    // Creates the claim folders, checks that a claim can move a file from
    // each folder into DIR, and starts watching; false with `error`.
    bool start(std::string &error);
    // One look at the folders: all of them, or only the entries named.
    // Hands on what is ready, in count order. A folder that cannot be read
    // is reported once and looked at again in the next passes. False with
    // `error` when no folder can be read, or a file cannot be claimed.
    bool pass(const std::vector<Changed> *only, std::string &error);
    // True while some file is still being written (or settling).
    bool inProgress() const { return inProgress_; }
    // The steady time at which a file waiting to settle may be ready.
    std::int64_t nextDue() const { return nextDue_; }
    // Passes until `once` is done, or forever; the exit code: 1 when no
    // folder is left or a claim failed, and at the end of `once` when
    // errors were reported.
    int run(std::string &error);
    // What it has done so far, and what the last pass left waiting.
    const ConsumerStats &stats() const { return stats_; }
    // The same, for what finishes the tasks it hands off (their counters).
    ConsumerStats &stats() { return stats_; }

  private:
    // A name to look at in this pass.
    struct Candidate {
        std::int64_t count;
        std::size_t folder;
        std::string leaf;
        std::uint64_t listedId; // 0: not from a listing
        bool listedRegular;
        // Count order, then folder and name.
        bool operator<(const Candidate &other) const;
    };
    // A file found ready, to be claimed and handed on.
    struct Ready {
        std::size_t folder;
        std::string leaf;
        std::uint64_t device, inode; // of the file that was read
        TaskReport report;
        HeldFile held; // the file read, open until it is handed on
    };
    // The ready files of a pass not yet handed on.
    struct Batch {
        std::vector<Ready> ready;
        std::int64_t kept = 0; // bytes of their readings in memory
        bool full() const;
    };
    // A file this consumer moved that was not the one it had read.
    struct Adopted {
        std::size_t folder = 0;
        std::string leaf;
        FileHistory history;
    };
    // One look at a file and what it says.
    struct Sighting {
        Look look;
        Assessment assessment;
    };

    std::vector<Candidate> changedCandidates(const std::vector<Changed> &changed) const;
    bool listedCandidates(std::vector<Candidate> &out, std::string &error);
    bool handOnInOrder(std::string &error);
    std::size_t room() const;
    // Names held for a pass with room, and room for them now.
    bool backlogReady() const { return !held_.empty() && room() > 0; }
    int end(int code);
    bool takeBatch(Batch &batch, std::string &error);
    Sighting lookAt(const std::string &path, bool share, bool listedRegular,
                    FileHistory &history);
    // Looks at one name of a watched folder and acts on what it finds.
    void visit(const Candidate &candidate, Batch &batch);
    // Looks at the adopted files, handing on those complete now.
    void visitAdopted();
    bool take(Ready &item, std::string &error);
    // Hands on a task claimed to `at` (where it is now).
    bool handOn(TaskReport report, std::size_t folder, const std::string &leaf,
                const std::string &at, std::string &error);
    void abandon(std::size_t folder, const std::string &leaf, std::uint64_t device,
                 std::uint64_t inode, TaskReport report);
    // A task whose texts do not decode: moved into the failed folder when
    // claiming, and reported with why.
    void fail(std::size_t folder, const std::string &leaf, std::uint64_t device,
              std::uint64_t inode, TaskReport report, std::string why);
    // Moves the file read (device, inode) into `dir` when claiming (with a
    // .error.json beside it `withWhy`), counts it and reports it; a file
    // another consumer took is forgotten, and while the claim folder is gone
    // the file waits.
    void setAside(std::size_t folder, const std::string &leaf, std::uint64_t device,
                  std::uint64_t inode, const std::string &dir, bool withWhy,
                  TaskReport report, std::uint64_t &counter);
    // An adopted file that is not handed on: moved into `dir` (when
    // claiming), counted and reported.
    void setAsideAdopted(const std::string &path, const std::string &leaf,
                         const std::string &dir, TaskReport report,
                         std::uint64_t &counter);
    // Writes the failure record beside the failed task at `to` (why:
    // `report.problem`); says so in the report when it cannot.
    void writeWhy(const std::string &to, TaskReport &report);
    // Notes whether `path` (a watched folder, or the claim folder) can be
    // reached, and says when that changed.
    void noteReach(const std::string &path, bool reachable, bool &lost,
                   const std::string &why);
    // True while the claim folder is there; said once when it is not.
    bool claimFolderThere();
    // Where a claim moves a file, and under which leaf: exactly that one
    // (a private name), or that one or the first free of ".1", ".2", ...
    struct Destination {
        std::string dir, leaf;
        bool exact = false;
    };
    Destination destinationOf(std::size_t folder, const std::string &leaf);
    // Claims the file that was read (device, inode) by one rename to `into`.
    // Gone when another consumer has it, or when the name held a newer file
    // by then (which is adopted).
    MoveResult claim(std::size_t folder, const std::string &leaf,
                     const Destination &into, std::uint64_t device, std::uint64_t inode,
                     std::string &to, std::string &error);

    FolderSystem &system_;
    ConsumerOptions options_;
    ReadinessRules rules_;
    Sink sink_;
    std::function<void()> flush_;
    HandOff handOff_;
    LoopCompanion *companion_ = nullptr;
    bool halted_ = false;
    std::string haltReason_;
    // Names to look at, in count order: what a pass found and had no room
    // for stays here for the next.
    std::set<Candidate> held_;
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
    // Per folder: the task names seen, by leaf.
    std::vector<std::map<std::string, FileHistory>> tracked_;
    // Adopted files, by where they are now.
    std::map<std::string, Adopted> adopted_;
    bool inProgress_ = false;
    std::int64_t nextDue_ = 0;
    ConsumerStats stats_;
    // Sets the gauges from what the pass left tracked.
    void noteWaiting();
};

} // namespace taskdrop::tool
