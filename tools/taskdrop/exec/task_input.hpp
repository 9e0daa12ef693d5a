// What a command is given of its task: on its standard input the task's
// JSON object, exactly as `read --json` prints it (one line), and in its
// environment TASKDROP_FILE (where the task file is now), TASKDROP_COUNT,
// TASKDROP_FIELD1 … TASKDROP_FIELD9 (of an ambiguous line its first reading,
// with TASKDROP_AMBIGUOUS=1), TASKDROP_ATTEMPT (1, 2, …).
#pragma once

#include "task/report.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace taskdrop::tool {

class CodePage; // code_page.hpp

// A text longer than this (bytes of UTF-8), or holding a NUL, is left out of
// the environment, which holds no more (a variable of Linux at most 128 KiB,
// of Windows 32,767 characters); TASKDROP_OMITTED names what was left out.
// The standard input and the file hold it whole.
constexpr std::size_t kLongestVariable = 32000;

struct TaskInput {
    std::string json; // the standard input, with its line end
    std::vector<std::pair<std::string, std::string>> environment;
};

// The input for the task `report` (its `file` where the task is now) in
// attempt `attempt`. False, with `error`, when it is no task or its texts do
// not decode from `codePage`: there is nothing to run it with.
bool TaskInputOf(const TaskReport &report, const CodePage &codePage, unsigned attempt,
                 TaskInput &input, std::string &error);

} // namespace taskdrop::tool
