// Windows: the module that holds SaveFile and its version resource
// (FileVersion), which the build sets from VERSION.
#include "os/library_version.hpp"

#include "ansi_win32.hpp"
#include "taskdrop.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace taskdrop::tool {

std::string LoadedLibraryVersion() {
    LPCWSTR address = nullptr;
    const auto function = &SaveFile;
    std::memcpy(&address, &function, sizeof address);
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            address, &module))
        return "unknown (the loaded library is not found)";
    wchar_t file[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(module, file, MAX_PATH * 4);
    std::string path;
    FromUtf16(std::u16string(reinterpret_cast<const char16_t *>(file), n), CP_ACP, 0,
              path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    std::vector<char> data(size);
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    if (size == 0 || !GetFileVersionInfoW(file, 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed),
                        &length) ||
        length < sizeof *fixed)
        return "unknown (" + path + ")";
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + " (" + path + ")";
}

} // namespace taskdrop::tool
