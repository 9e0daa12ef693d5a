// Windows: the folder's attributes and its volume's free space (the caller's
// rights are not judged: the access check is the file system's).
#include "os/folder_cause.hpp"

#include "ansi_win32.hpp"

#include <windows.h>

namespace taskdrop::tool {

std::string WhyFolderRefuses(const std::string &folder) {
    std::u16string wide;
    if (!AppendUtf16(folder, CP_ACP, 0, wide)) return {};
    const DWORD attributes = GetFileAttributesW(WideChars(wide));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "no such folder";
        case ERROR_ACCESS_DENIED: return "permission denied";
        default: return {};
        }
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "not a folder";
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExW(WideChars(wide), &available, nullptr, nullptr) &&
        available.QuadPart == 0)
        return "disk full";
    return {};
}

} // namespace taskdrop::tool
