// A task that this owner holds in progress: which one, in which root's
// folder under which name now, and what this consumer saw of its attempts.
#pragma once

#include "exec/running_name.hpp"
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
};

} // namespace taskdrop::tool
