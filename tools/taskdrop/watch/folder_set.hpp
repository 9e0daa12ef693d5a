// The folders watch is given, as the folders they name: each once, and the
// claim folder none of them.
#pragma once

#include "os/folder_system.hpp"

#include <string>
#include <vector>

namespace taskdrop::tool {

// The folders, each once by what it is (device and inode, a link followed):
// a later name of a folder given already is left out and said in `dropped`
// ("./d/in is d/in").
std::vector<std::string> EachFolderOnce(FolderSystem &system,
                                        const std::vector<std::string> &folders,
                                        std::vector<std::string> &dropped);

// Why `claimDir` cannot take the tasks of `folders`: it is one of them, or
// its abandoned/ or failed/ folder is; empty when it can (it may not exist
// yet).
std::string ClaimFolderConflict(FolderSystem &system,
                                const std::vector<std::string> &folders,
                                const std::string &claimDir);

} // namespace taskdrop::tool
