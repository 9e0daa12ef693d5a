// POSIX: the loaded object that holds SaveFile, found with dladdr; the
// build names the library's file libtaskdrop.so.MAJOR.MINOR.PATCH, and the
// names the loader finds (libtaskdrop.so.1) are links to it.
#include "os/library_version.hpp"

#include "taskdrop.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace taskdrop::tool {

std::string LoadedLibraryVersion() {
    void *address = nullptr;
    const auto function = &SaveFile;
    std::memcpy(&address, &function, sizeof address);
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return "unknown (the loaded library is not found)";
    char real[PATH_MAX];
    const std::string path =
        realpath(info.dli_fname, real) != nullptr ? real : info.dli_fname;
    const std::string leaf = path.substr(path.find_last_of('/') + 1);
    const std::string prefix = "libtaskdrop.so.";
    const std::string version =
        leaf.compare(0, prefix.size(), prefix) == 0 ? leaf.substr(prefix.size()) : "";
    // MAJOR.MINOR.PATCH, as the build names it.
    const bool full = std::count(version.begin(), version.end(), '.') == 2 &&
                      version.find_first_not_of("0123456789.") == std::string::npos;
    return (full ? version : "unknown") + " (" + path + ")";
}

} // namespace taskdrop::tool
