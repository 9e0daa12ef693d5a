// The consumer behind `watch`: which task files are ready, in which order
// they are handed on, how they are claimed, and when a file is a failed
// call's leftover. Portable; the operating system is reached only through
// FolderSystem, so that tests can script folders and clocks.
#pragma once

#include "folder_system.hpp"
#include "report.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace taskdrop::tool {

struct ConsumerOptions {
    std::vector<std::string> folders;
    std::string claimDir;           // empty: files are not moved
    bool remove = false;            // delete each file once taken
    bool once = false;              // take what is there, then end
    std::int64_t settleMs = 2000;   // a share's file: unchanged this long
    std::int64_t abandonMs = 60000; // incomplete this long: a leftover
    std::int64_t intervalMs = 1000; // full rescan (shares: the scan)
    std::int64_t maxSize = static_cast<std::int64_t>(kDefaultMaxSize);
};

// A file a look kept open, closed when this goes.
class HeldFile {
  public:
    HeldFile() = default;
    HeldFile(FolderSystem &system, std::intptr_t held)
        : system_(&system), held_(held) {}
    HeldFile(HeldFile &&other) noexcept { *this = std::move(other); }
    HeldFile &operator=(HeldFile &&other) noexcept {
        if (this != &other) {
            reset();
            system_ = other.system_;
            held_ = other.held_;
            other.held_ = -1;
        }
        return *this;
    }
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    ~HeldFile() { reset(); }
    void reset() {
        if (system_ != nullptr && held_ != -1) system_->release(held_);
        held_ = -1;
    }

  private:
    FolderSystem *system_ = nullptr;
    std::intptr_t held_ = -1;
};

class Consumer {
  public:
    // `sink` receives every task and every report of a file that is none.
    using Sink = std::function<void(const TaskReport &)>;

    // `flush` runs after each pass that handed something on.
    Consumer(FolderSystem &system, ConsumerOptions options, Sink sink,
             std::function<void()> flush = {});

    // Creates the claim folders and starts watching; false with `error`.
    bool start(std::string &error);
    // One look at the folders: all of them, or only the entries named.
    // Hands on what is ready, in count order. False with `error` when a
    // folder cannot be read or a file cannot be claimed.
    bool pass(const std::vector<Changed> *only, std::string &error);
    // True while some file is still being written (or settling).
    bool inProgress() const { return inProgress_; }
    // The steady time at which a file waiting to settle may be ready.
    std::int64_t nextDue() const { return nextDue_; }
    // Passes until `once` is done, or forever; the exit code.
    int run(std::string &error);

  private:
    struct Tracked {
        std::uint64_t listedId = 0;
        std::uint64_t device = 0, inode = 0;
        std::int64_t changeNs = 0;
        std::int64_t size = -1, mtimeNs = 0;
        std::int64_t firstSeenMs = 0, lastChangeMs = 0;
        bool finished = false; // handed on or reported, for this identity
    };
    struct Ready {
        std::int64_t count;
        std::size_t folder;
        std::string leaf;
        std::uint64_t device, inode; // of the file that was read
        TaskReport report;
        HeldFile held; // the file read, open until it is handed on
    };

    enum class Verdict { Gone, Done, Wait, Ready, Abandon };
    struct Adopted {
        std::size_t folder = 0;
        std::string leaf;
        Tracked t;
        bool seen = false;
    };

    // Looks at one file and decides; reports a file that is no task itself.
    Verdict judge(const std::string &path, bool share, Tracked &t, bool fresh,
                  bool listedRegular, Look &look, TaskReport &report, HeldFile &held);
    void lookAtAdopted();
    void consider(std::size_t folder, const std::string &leaf, std::uint64_t listedId,
                  bool listedRegular, std::vector<Ready> &ready, std::int64_t &kept);
    bool take(Ready &item, std::string &error);
    void abandon(std::size_t folder, const std::string &leaf, std::uint64_t device,
                 std::uint64_t inode, TaskReport report);
    // Moves into `dir` under the leaf, or the leaf with ".1", ".2", ...
    // when the name is taken there (a clock set back repeats names).
    MoveResult claimInto(const std::string &from, const std::string &dir,
                         const std::string &leaf, std::string &to, std::string &error);
    // Claims the file that was read (device, inode) by one rename into `dir`,
    // or to `privateLeaf` beside it. Gone when another consumer has it, or
    // when the name held a newer file by then (which is put back).
    MoveResult claim(std::size_t folder, const std::string &leaf,
                     const std::string &dir, const std::string &privateLeaf,
                     std::uint64_t device, std::uint64_t inode, std::string &to,
                     std::string &error);
    void problem(const std::string &path, std::string what);

    FolderSystem &system_;
    ConsumerOptions options_;
    Sink sink_;
    std::function<void()> flush_;
    std::vector<bool> share_;
    std::string abandonedDir_;
    // This consumer's own names: "." leaf "." tag "." n, new for every claim
    // (a file under one it used may still be waiting to be complete).
    std::string tag_;
    unsigned long long claims_ = 0;
    // Per folder: the task names seen, by leaf.
    std::vector<std::map<std::string, Tracked>> tracked_;
    // Files this consumer moved that were not the ones it had read, by
    // where they are now.
    std::map<std::string, Adopted> adopted_;
    bool inProgress_ = false;
    std::int64_t nextDue_ = 0;
};

} // namespace taskdrop::tool
