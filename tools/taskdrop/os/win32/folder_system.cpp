// Windows: the folder system, put together from its parts
// (folder_system_parts.hpp): looks under share modes, renames through a
// handle that never replace, change notifications. Here besides: a share
// told by its drive type or UNC path, listings, removals, folders made,
// files written in one step, the clocks. Paths are in the ANSI code page.
#include "os/folder_system.hpp"

#include "ansi_win32.hpp"
#include "os/win32/error_text.hpp"
#include "os/win32/folder_system_parts.hpp"
#include "task_name.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace taskdrop::tool {

std::u16string WidePath(const std::string &path) {
    std::u16string units;
    if (!AppendUtf16(path, CP_ACP, 0, units)) units.clear();
    return units;
}

std::int64_t Ns(const FILETIME &t) {
    const auto ticks =
        (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;
}

bool Missing(DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

namespace {

// A listed name in the ANSI code page; empty, no task name, when it does not
// convert.
std::string NarrowName(const wchar_t *name) {
    std::string bytes;
    FromUtf16(reinterpret_cast<const char16_t *>(name), CP_ACP, 0, bytes);
    return bytes;
}

class Win32FolderSystem final : public FolderSystem {
  public:
    explicit Win32FolderSystem(bool forceShare) : forceShare_(forceShare) {}

    bool isShare(const std::string &folder) override {
        if (forceShare_) return true;
        wchar_t full[MAX_PATH * 4];
        if (GetFullPathNameW(WideChars(WidePath(folder)), MAX_PATH * 4, full,
                             nullptr) == 0)
            return false;
        if (full[0] == L'\\' && full[1] == L'\\') return true; // a UNC path
        wchar_t root[] = {full[0], L':', L'\\', 0};
        return GetDriveTypeW(root) == DRIVE_REMOTE;
    }

    bool list(const std::string &folder, std::vector<ListedEntry> &out,
              std::string &error, Listing which) override {
        const bool all = which == Listing::All;
        WIN32_FIND_DATAW data;
        const std::string pattern =
            all ? std::string("*")
                : std::string(kTaskNamePrefix) + "*" + std::string(kTaskNameSuffix);
        const HANDLE find = FindFirstFileExW(
            WideChars(WidePath(join(folder, pattern))), FindExInfoBasic, &data,
            FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            if (e == ERROR_FILE_NOT_FOUND) return true;
            error = ErrorText(e);
            return false;
        }
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            const DWORD a = data.dwFileAttributes;
            const bool reparse = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            const bool isFolder = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
            out.push_back({NarrowName(data.cFileName), 0, all && !isFolder && !reparse,
                           isFolder && !reparse});
        } while (FindNextFileW(find, &data));
        const DWORD e = GetLastError();
        FindClose(find);
        if (e != ERROR_NO_MORE_FILES) {
            error = ErrorText(e);
            return false;
        }
        return true;
    }

    Look look(const std::string &path, const LookOptions &options) override {
        return LookAt(path, options);
    }

    // A share enforces sharing modes for the writers of every machine.
    bool exactOnShares() override { return true; }

    FileResult moveNoReplace(const std::string &from, const std::string &to,
                             std::string &error) override {
        return MoveNoReplace(from, to, error);
    }
    // Renames without replacing (a name of one's own is free).
    FileResult renameOwn(const std::string &from, const std::string &to,
                         std::string &error) override {
        return MoveNoReplace(from, to, error);
    }
    bool testMove(const std::string &from, const std::string &to,
                  std::string &error) override {
        return TestMove(*this, from, to, error);
    }

    bool identity(const std::string &path, std::uint64_t &device,
                  std::uint64_t &inode) override {
        Attributes a;
        if (!AttributesOf(path, a)) return false;
        device = a.device;
        inode = a.inode;
        return true;
    }
    bool attributes(const std::string &path, Attributes &out) override {
        return AttributesOf(path, out);
    }

    FileResult remove(const std::string &path, std::string &error) override {
        if (DeleteFileW(WideChars(WidePath(path)))) return FileResult::Done;
        const DWORD e = GetLastError();
        if (Missing(e) || e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED)
            return FileResult::Gone;
        error = ErrorText(e);
        return FileResult::Failed;
    }

    bool makeFolder(const std::string &path, std::string &error) override {
        const std::u16string w = WidePath(path);
        if (!CreateDirectoryW(WideChars(w), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            error = ErrorText(GetLastError());
            return false;
        }
        const DWORD a = GetFileAttributesW(WideChars(w));
        if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
            error = "it exists and is not a folder";
            return false;
        }
        return true;
    }

    bool writeFile(const std::string &path, const std::string &content,
                   std::string &error) override {
        const std::string beside = path + ".new";
        const std::u16string wide = WidePath(beside);
        const HANDLE file = CreateFileW(WideChars(wide), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            error = "cannot create " + beside + ": " + ErrorText(GetLastError());
            return false;
        }
        std::size_t done = 0;
        bool ok = true;
        while (ok && done < content.size()) {
            DWORD wrote = 0;
            const auto want = static_cast<DWORD>(
                std::min<std::size_t>(content.size() - done, 1 << 30));
            ok = WriteFile(file, content.data() + done, want, &wrote, nullptr) &&
                 wrote > 0;
            done += wrote;
        }
        const DWORD e = ok ? 0 : GetLastError();
        CloseHandle(file);
        if (!ok)
            error = "cannot write " + beside + ": " + ErrorText(e);
        else if (MoveFileExW(WideChars(wide), WideChars(WidePath(path)),
                             MOVEFILE_REPLACE_EXISTING))
            return true;
        else
            error =
                "cannot put " + beside + " in its place: " + ErrorText(GetLastError());
        DeleteFileW(WideChars(wide));
        return false;
    }

    FileResult removeFolder(const std::string &path, std::string &error) override {
        if (RemoveDirectoryW(WideChars(WidePath(path)))) return FileResult::Done;
        const DWORD e = GetLastError();
        if (Missing(e)) return FileResult::Gone;
        if (e == ERROR_DIR_NOT_EMPTY) return FileResult::Exists;
        error = ErrorText(e);
        return FileResult::Failed;
    }

    void watch(const std::vector<std::string> &folders,
               const std::vector<bool> &local) override {
        events_.watch(folders, local);
    }
    bool wait(std::int64_t timeoutMs, std::vector<Changed> &changed) override {
        return events_.wait(timeoutMs, changed);
    }
    void wake() override { events_.wake(); }

    // Local folders and shares alike: the server enforces the writer's
    // sharing mode.
    std::string closeRule(const std::string &) override { return "share modes"; }

    std::int64_t steadyMs() override {
        return static_cast<std::int64_t>(GetTickCount64());
    }
    std::int64_t wallNs() override {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return Ns(now);
    }
    std::string join(const std::string &folder, const std::string &leaf) override {
        if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
            return folder + leaf;
        return folder + "\\" + leaf;
    }

  private:
    bool forceShare_;
    FolderEvents events_;
};

} // namespace

std::unique_ptr<FolderSystem> MakeFolderSystem(bool forceShare) {
    return std::make_unique<Win32FolderSystem>(forceShare);
}

} // namespace taskdrop::tool
