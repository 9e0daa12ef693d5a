// The version of the taskdrop library this process has loaded, read from the
// library itself (nothing is added to its exports): on POSIX systems the
// name of the file it was loaded from, libtaskdrop.so.MAJOR.MINOR.PATCH once
// symbolic links are resolved; on Windows the DLL's version resource.
#pragma once

#include <string>

namespace taskdrop::tool {

// "MAJOR.MINOR.PATCH (/usr/lib/x86_64-linux-gnu/libtaskdrop.so.MAJOR.MINOR.PATCH)",
// or "unknown" with the file, when the file carries no version.
std::string LoadedLibraryVersion();

} // namespace taskdrop::tool
