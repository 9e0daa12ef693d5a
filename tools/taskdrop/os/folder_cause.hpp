// Why a folder refuses a new file, as far as one look at it tells (save's
// message after a failed call; the call's result stays the library's).
#pragma once

#include <string>

namespace taskdrop::tool {

// "no such folder", "not a folder", "permission denied", "read-only file
// system", "disk full", ...; empty when the look finds nothing wrong.
std::string WhyFolderRefuses(const std::string &folder);

} // namespace taskdrop::tool
