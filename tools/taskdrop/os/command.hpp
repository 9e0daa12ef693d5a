// A command run for a task through the system's shell (/bin/sh -c on
// POSIX, cmd /c on Windows), in a process group (a job object) of its own:
// its standard input given, its output passed on as it comes, a limit on
// its time, and an end that others can ask for, which reaches all it
// started (Linux: what it started stays below its shell, which is a child
// subreaper, even when it leaves the group). os/linux/command.cpp and
// os/win32/command.cpp hold the platform's calls; the rules of a run's end
// that both follow are here (RunEnding).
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
    // Told on the run's own thread, once the command runs, the process group
    // it runs in and when the group's first process started (as
    // ProcessStart counts it; 0 when it has ended already). Not told on
    // Windows, where each command's job object ends with watch.
    std::function<void(std::int64_t group, std::uint64_t start)> started;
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

// What a run asks every so often (at least every kRunTickMs) while it runs.
enum class RunVerdict {
    Continue,
    Stop, // end it gently (SIGTERM, then SIGKILL after a grace)
    Kill  // end it and its group now
};

// The longest wait between two looks at the verdict and the clock.
constexpr std::int64_t kRunTickMs = 100;
// After the command ended, how long output still held by what it left
// running is read.
constexpr std::int64_t kRunDrainMs = 200;

// What a run does about its end, look by look while its process runs: it is
// killed at its time limit, and ended as its verdicts ask, a Stop gently
// (killed `graceMs` later if it is still there; at once where there is no
// gentle end, `graceMs` 0). Once it has ended, end() tells how.
class RunEnding {
  public:
    enum class Act {
        None,
        Terminate, // end it gently (a Stop)
        Kill       // end it and all it started now
    };

    RunEnding(std::int64_t timeoutMs, std::int64_t startedMs, std::int64_t graceMs)
        : timeoutMs_(timeoutMs), startedMs_(startedMs), graceMs_(graceMs) {}

    // At `nowMs`: asks `check` (not once the run is killed: nothing is left
    // to decide) and says what to do.
    Act next(const std::function<RunVerdict()> &check, std::int64_t nowMs) {
        if (killed_) return Act::None;
        const RunVerdict verdict = check();
        if (timeoutMs_ > 0 && nowMs - startedMs_ >= timeoutMs_) {
            killed_ = timedOut_ = true;
            return Act::Kill;
        }
        if (verdict == RunVerdict::Kill ||
            (verdict == RunVerdict::Stop && graceMs_ == 0)) {
            killed_ = asked_ = true;
            return Act::Kill;
        }
        if (verdict == RunVerdict::Stop && !stopping_) {
            stopping_ = asked_ = true;
            stopAtMs_ = nowMs;
            return Act::Terminate;
        }
        if (stopping_ && nowMs - stopAtMs_ >= graceMs_) {
            killed_ = true;
            return Act::Kill;
        }
        return Act::None;
    }

    // How the run ended, from how its process ended (`exited`: Exited with
    // its status, or Signaled): a success beats a time-out, which beats a
    // requested end (a success is one even when it came as it was being
    // ended); otherwise the process's own end.
    CommandEnd end(const CommandEnd &exited) const {
        if (exited.how == CommandEnd::How::Exited && exited.status == 0) return exited;
        CommandEnd end;
        if (timedOut_)
            end.how = CommandEnd::How::TimedOut;
        else if (asked_)
            end.how = CommandEnd::How::Ended;
        else
            end = exited;
        return end;
    }

  private:
    std::int64_t timeoutMs_, startedMs_, graceMs_;
    std::int64_t stopAtMs_ = 0;
    bool killed_ = false, asked_ = false, timedOut_ = false, stopping_ = false;
};

// Where a command's output goes, piece by piece as it comes.
class CommandOutput {
  public:
    virtual ~CommandOutput() = default;
    virtual void out(std::string_view bytes) = 0;
    virtual void err(std::string_view bytes) = 0;
};

// The process that ends watch's commands with it.
struct Keeper {
    std::int64_t pid = 0;    // 0: none
    std::uint64_t start = 0; // as ProcessStart counts it
    bool again = false;      // the one before had ended: this one is new
};

// Makes the commands still running end with watch, even when it is killed
// outright, so that none runs on while another consumer runs its task
// again. POSIX: a keeper process in a session of its own (a kill of watch's
// process group does not reach it), told of each command's process group,
// kills the groups left once watch's end closes its socket. Called from
// watch's loop before commands start: the first call starts the keeper;
// a later one finds out whether it still runs, and when it has ended
// (killed) starts another, tells it of every command running, and says so
// (`again`). Windows: none (each command's job object ends with watch).
Keeper KeepCommandsWithWatch();

// Runs the command and returns when it has ended (and its output has been
// passed on, up to what a process it left behind still holds).
CommandEnd RunCommand(const CommandRun &run, const std::function<RunVerdict()> &check,
                      CommandOutput &output);

// The environment's names that watch sets for commands begin so; others
// of these names inherited from watch's own environment are left out.
constexpr std::string_view kEnvironmentPrefix = "TASKDROP_";

} // namespace taskdrop::tool
