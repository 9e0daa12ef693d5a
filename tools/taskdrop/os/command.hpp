// A command run for a task through the system's shell (/bin/sh -c on
// POSIX, cmd /c on Windows), in a process group (a job object) of its own:
// its standard input given, its output passed on as it comes, a limit on
// its time, and an end that others can ask for. exec_posix.cpp and
// exec_win32.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taskdrop::tool {

struct CommandRun {
    std::string command;
    std::string input; // its standard input, closed after it
    // Set in its environment, over watch's own (UTF-8; Windows converts).
    std::vector<std::pair<std::string, std::string>> environment;
    std::int64_t timeoutMs = 0; // 0: no limit
};

struct CommandEnd {
    enum class How {
        Exited,    // `status` is its exit status
        Signaled,  // `status` is the signal that ended it
        TimedOut,  // killed at its time limit (its whole group)
        Ended,     // ended because it was asked to (Stop, Kill)
        NotStarted // `error` says why
    };
    How how = How::NotStarted;
    int status = 0;
    std::string error;
};

// What a run asks every so often (at least every 100 ms) while it runs.
enum class RunVerdict {
    Continue,
    Stop, // end it gently (SIGTERM, then SIGKILL after a grace)
    Kill  // end it and its group now
};

// Where a command's output goes, piece by piece as it comes.
class CommandOutput {
  public:
    virtual ~CommandOutput() = default;
    virtual void out(std::string_view bytes) = 0;
    virtual void err(std::string_view bytes) = 0;
};

// Makes the commands still running end with watch, even when it is killed
// outright, so that none runs on while another consumer runs its task
// again. POSIX: a keeper process, told of each command's process group,
// kills the groups left once watch's end closes the keeper's pipe. Windows:
// nothing (each command's job object ends with watch). Called before any
// thread starts; the keeper's process id, or 0.
std::int64_t KeepCommandsWithWatch();

// Runs the command and returns when it has ended (and its output has been
// passed on, up to what a process it left behind still holds).
CommandEnd RunCommand(const CommandRun &run, const std::function<RunVerdict()> &check,
                      CommandOutput &output);

// The environment's names that watch sets for commands begin so; others
// of these names inherited from watch's own environment are left out.
constexpr std::string_view kEnvironmentPrefix = "TASKDROP_";

} // namespace taskdrop::tool
