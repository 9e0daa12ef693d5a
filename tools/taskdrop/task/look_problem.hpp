// What `read` and `watch` report for a file under a task name that is no
// task file they read: one text for each kind of look, on every platform.
#pragma once

#include "os/folder_system.hpp"

#include <string>

namespace taskdrop::tool {

// The problem a report gives for a look that found no content to read:
// "symbolic link", "not a regular file", "larger than --max-size (N
// bytes, more than MAX)", or the look's error; one text for each cause, for read and
// watch alike. Empty for Content.
std::string LookProblem(const Look &look);

} // namespace taskdrop::tool
