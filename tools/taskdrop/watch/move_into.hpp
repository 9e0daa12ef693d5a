// A file moved into a folder without replacing what is there: under its
// leaf, or the leaf with ".1", ".2", ... when the name is taken (a clock set
// back repeats names).
#pragma once

#include "os/folder_system.hpp"

#include <string>

namespace taskdrop::tool {

// Moves `from` into `dir`; Moved with `to` the path it has now, Gone when
// another consumer took it first (also when it is in `dir` already, under
// another name of the same file: `from` is removed then), Failed with
// `error`.
FileResult MoveInto(FolderSystem &system, const std::string &from,
                    const std::string &dir, const std::string &leaf, std::string &to,
                    std::string &error);

} // namespace taskdrop::tool
