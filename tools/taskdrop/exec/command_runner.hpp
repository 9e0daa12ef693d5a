// The commands of watch --exec, each in a thread of its own, its output
// prefixed by its task's leaf, recorded in the owner's folder while it runs
// (its process group: command.GROUP). While one runs, it is asked every so
// often whether to go on: ended when watch stops (stop()), killed once this
// owner's lease has lapsed, before another consumer may take its task back,
// and killed once its task's file has left the owner's folder (taken back
// by another consumer that took this one for dead, or removed): that is
// looked at every kVerdictsPerLook verdicts, about a second, counted in the
// command's own waits rather than on a clock that may stand still. The loop
// collects those that ended, woken by each end.
#pragma once

#include "exec/command_output.hpp"
#include "os/command.hpp"
#include "os/folder_system.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taskdrop::tool {

// How many of a command's verdicts (one at least every kRunTickMs) come
// between two looks at its task's file.
constexpr unsigned kVerdictsPerLook = 10;

class CommandRunner {
  public:
    // Whether this owner's tasks are still surely its own (OwnerMarks'
    // lease); asked from the commands' threads.
    using LeaseHeld = std::function<bool()>;

    // A command that ended, for the task `id`.
    struct Ended {
        std::uint64_t id = 0;
        CommandEnd end;
        std::string errorTail; // the end of its standard error
        bool lapsed = false;   // ended because the lease had lapsed
        bool lost = false;     // ended because its task had left the folder
    };

    // Where a command's task is: its file now, its owner's folder (where
    // the command's record goes), and the folder of tasks in progress that
    // holds that (whose absence leaves open whether the task was taken).
    struct Place {
        std::string task;
        std::string owner;
        std::string running;
    };

    // `system` is woken when a command ends.
    CommandRunner(FolderSystem &system, LeaseHeld leaseHeld);
    // Ends and waits for the commands still running.
    ~CommandRunner();

    // Makes the commands still running end with watch, even killed (see
    // KeepCommandsWithWatch): before commands start. The keeper now.
    Keeper keepWithWatch();
    // Runs `run` for the task `id` in a thread of its own, its output
    // prefixed by `leaf`, the task and its record at `place`.
    void run(std::uint64_t id, CommandRun run, const std::string &leaf, Place place);
    // Every command looks at its task's file at its next verdict.
    void lookNow();
    // How many run now (ended ones not yet collected included).
    std::size_t running() const { return commands_.size(); }
    // The commands that ended since the last call, their threads joined.
    std::vector<Ended> collect();
    // Waits until a command ended (one not yet collected), at most `ms`.
    void waitForEnd(std::int64_t ms);
    // Asks every command running to end: gently (SIGTERM, then SIGKILL
    // after a grace), or with `now` at once.
    void stop(bool now = false);

  private:
    // A command running in a thread of its own.
    struct RunningCommand {
        explicit RunningCommand(std::string prefix) : output(std::move(prefix)) {}
        CommandRun run;
        Place place;
        PrefixedOutput output;
        CommandEnd end;                  // set by the thread before it ends
        std::atomic<bool> stop{false};   // asked to end (watch stops)
        std::atomic<bool> lapsed{false}; // ended: the lease had lapsed
        std::atomic<bool> lost{false};   // ended: its task left the folder
        std::atomic<bool> lookNow{false};
        unsigned verdicts = 0; // since the last look at the task's file
        std::thread thread;
    };

    RunVerdict verdict(RunningCommand &command);
    // True when the command's task has left the owner's folder for certain.
    bool taskGone(const RunningCommand &command);

    FolderSystem &system_;
    LeaseHeld leaseHeld_;
    std::atomic<bool> endNow_{false}; // a stop's commands end now, not gently
    std::map<std::uint64_t, std::unique_ptr<RunningCommand>> commands_;
    std::mutex endedLock_;
    std::condition_variable endedSignal_;
    std::vector<std::uint64_t> endedIds_; // commands whose thread is done
};

} // namespace taskdrop::tool
