// A task's name in a folder of tasks in progress: its own leaf, "~", the
// number of attempts begun (0 when claimed, 1 once the first has started,
// ...), and ".N" when that name was taken. The number travels with the file,
// so that whoever takes a task back knows how often it has been tried.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace taskdrop::tool {

struct RunningName {
    std::string leaf;     // task_….dat
    unsigned attempt = 0; // attempts begun
    unsigned tag = 0;     // the ".N" of a name that was taken; 0: none
};

std::string FormatRunningName(const RunningName &name);

// The parts of a name in a folder of tasks in progress; nothing for any
// other name (owner.json, alive, ...).
std::optional<RunningName> ParseRunningName(std::string_view name);

} // namespace taskdrop::tool
