// Windows: a rename that never replaces, through a handle held alone, and
// the claim tried at the start.
#include "os/win32/folder_system_parts.hpp"

#include "ansi_win32.hpp"
#include "os/win32/error_text.hpp"

#include <algorithm>
#include <random>
#include <vector>

namespace taskdrop::tool {

FileResult MoveNoReplace(const std::string &from, const std::string &to,
                         std::string &error) {
    // Held alone while it is renamed: of consumers that race, the others
    // cannot open it at all (MoveFileEx, which opens the file shared, lets a
    // second rename of the file to where it already is succeed). Renamed
    // through the handle, never replacing.
    const HANDLE file = CreateFileW(
        WideChars(WidePath(from)), DELETE | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // Gone, or held by another consumer that is taking it: skipped now,
        // looked at again on the next scan if still there.
        if (Missing(e) || e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED)
            return FileResult::Gone;
        error = ErrorText(e);
        return FileResult::Failed;
    }
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(WideChars(WidePath(to)), 32768, full, nullptr);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (n + 1) * sizeof(wchar_t));
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(n * sizeof(wchar_t));
    std::copy(full, full + n + 1, info->FileName);
    const BOOL ok =
        n != 0 && SetFileInformationByHandle(file, FileRenameInfo, info,
                                             static_cast<DWORD>(buffer.size()));
    const DWORD e = GetLastError();
    CloseHandle(file);
    if (ok) return FileResult::Done;
    if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return FileResult::Exists;
    error = ErrorText(e);
    return FileResult::Failed;
}

bool TestMove(FolderSystem &system, const std::string &from, const std::string &to,
              std::string &error) {
    // Its own name: consumers on other machines share the folder.
    const std::string leaf = ".taskdrop-test." + std::to_string(GetCurrentProcessId()) +
                             "." + std::to_string(std::random_device()());
    const std::string source = system.join(from, leaf), target = system.join(to, leaf);
    const std::u16string wideSource = WidePath(source), wideTarget = WidePath(target);
    const HANDLE file = CreateFileW(WideChars(wideSource), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot create " + source + ": " + ErrorText(GetLastError());
        return false;
    }
    CloseHandle(file);
    // Without MOVEFILE_COPY_ALLOWED: a move to another volume fails.
    const BOOL moved = MoveFileExW(WideChars(wideSource), WideChars(wideTarget), 0);
    const DWORD e = GetLastError();
    DeleteFileW(WideChars(moved ? wideTarget : wideSource));
    if (moved) return true;
    if (e == ERROR_NOT_SAME_DEVICE)
        error = "it is on another volume, and a claim is one rename: give --claim a "
                "folder beside the watched one";
    else
        error = "cannot move " + source + " to " + target + ": " + ErrorText(e);
    return false;
}

} // namespace taskdrop::tool
