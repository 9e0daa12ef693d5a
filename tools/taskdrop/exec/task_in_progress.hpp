// A task that this owner holds in progress: which one, in which root's
// folder under which name now, and what this consumer saw of its attempts.
#pragma once

#include "exec/running_name.hpp"
#include "os/command.hpp"
#include "task/report.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace taskdrop::tool {

struct TaskInProgress {
    std::string leaf; // task_….dat
    std::int64_t count = 0;
    std::size_t root = 0;
    RunningName name; // its name in the own folder now
    // The consumer's reading, for its first attempt here; later ones read
    // the file again.
    std::optional<TaskReport> report;
    // What this consumer saw of its attempts (wall-clock ns).
    std::int64_t firstStartedNs = 0, lastStartedNs = 0, lastEndedNs = 0;
    // Its final move (done, or failed) once its command has ended; tried
    // again, each time after a longer wait, while it cannot be made.
    struct Finishing {
        bool succeeded = true; // else failed, because of `why`
        std::string why, errorTail;
        std::optional<CommandEnd> end;
        std::int64_t dueMs = 0; // steady clock
        unsigned tries = 0;     // failed so far
    };
    std::optional<Finishing> finishing;
    // A rename of it failed, and that was said (once, until one works).
    bool renameSaid = false;
};

} // namespace taskdrop::tool
