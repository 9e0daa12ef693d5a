// The commands of watch --exec, each in a thread of its own, its output
// prefixed by its task's leaf. While one runs, it is asked every so often
// whether to go on: ended when watch stops (stop()), and killed once this
// owner's lease has lapsed, before another consumer may take its task back.
// The loop collects those that ended, woken by each end.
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
    };

    // `system` is woken when a command ends.
    CommandRunner(FolderSystem &system, LeaseHeld leaseHeld);
    // Ends and waits for the commands still running.
    ~CommandRunner();

    // Makes the commands still running end with watch, even killed (see
    // KeepCommandsWithWatch): before the first command starts. The keeper's
    // process id, or 0.
    std::int64_t keepWithWatch();
    // Runs `run` for the task `id` in a thread of its own, its output
    // prefixed by `leaf`.
    void run(std::uint64_t id, CommandRun run, const std::string &leaf);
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
        PrefixedOutput output;
        CommandEnd end;                  // set by the thread before it ends
        std::atomic<bool> stop{false};   // asked to end (watch stops)
        std::atomic<bool> lapsed{false}; // ended: the lease had lapsed
        std::thread thread;
    };

    RunVerdict verdict(RunningCommand &command);

    FolderSystem &system_;
    LeaseHeld leaseHeld_;
    std::atomic<bool> endNow_{false}; // a stop's commands end now, not gently
    std::map<std::uint64_t, std::unique_ptr<RunningCommand>> commands_;
    std::mutex endedLock_;
    std::condition_variable endedSignal_;
    std::vector<std::uint64_t> endedIds_; // commands whose thread is done
};

} // namespace taskdrop::tool
