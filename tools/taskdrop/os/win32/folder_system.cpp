// Windows: the writer shares its open file for reading only, so an open
// that does not share writing fails until the writer has closed it. Change
// notifications and an event wake the consumer; a rename through a handle
// held alone, never replacing, claims. Paths are in the ANSI code page.
#include "os/folder_system.hpp"

#include "os/stop_signal.hpp"

#include "ansi_win32.hpp"
#include "os/win32/error_text.hpp"
#include "task_name.hpp"

#include <windows.h>

#include <algorithm>
#include <random>
#include <vector>

namespace taskdrop::tool {

namespace {

// A path in the ANSI code page, for the wide functions; empty, a name every
// call refuses, when it does not convert.
std::u16string WidePath(const std::string &path) {
    std::u16string units;
    if (!AppendUtf16(path, CP_ACP, 0, units)) units.clear();
    return units;
}

// A listed name in the ANSI code page; empty, no task name, when it does not
// convert.
std::string NarrowName(const wchar_t *name) {
    std::string bytes;
    FromUtf16(reinterpret_cast<const char16_t *>(name), CP_ACP, 0, bytes);
    return bytes;
}

// Windows file times: 100 ns since 1601; Unix nanoseconds.
std::int64_t Ns(const FILETIME &t) {
    const auto ticks =
        (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return (ticks - 116444736000000000LL) * 100;
}

bool Missing(DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

class Win32FolderSystem final : public FolderSystem {
  public:
    explicit Win32FolderSystem(bool forceShare)
        : forceShare_(forceShare), wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    }
    ~Win32FolderSystem() override {
        for (HANDLE h : changes_)
            FindCloseChangeNotification(h);
        EndWakeOnStop(reinterpret_cast<std::intptr_t>(wake_));
        if (wake_ != nullptr) CloseHandle(wake_);
    }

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
        Look look;
        // Reading, shared with readers and with consumers that move the
        // file. Exact: not shared with a writer, so refused while the writer
        // holds it; else shared, and read while it is written. The reparse
        // point itself is opened, never its target.
        const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE |
                            (options.exact ? 0 : static_cast<DWORD>(FILE_SHARE_WRITE));
        const HANDLE file = CreateFileW(
            WideChars(WidePath(path)), GENERIC_READ, share, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN |
                FILE_FLAG_BACKUP_SEMANTICS,
            nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            if (options.exact && e == ERROR_SHARING_VIOLATION) {
                look.kind = Look::Kind::Writing;
                return look;
            }
            if (!Missing(e)) look.kind = Look::Kind::Failed;
            look.error = "cannot open: " + ErrorText(e);
            return look;
        }
        look = Read(file, options);
        CloseHandle(file);
        return look;
    }

    // A share enforces sharing modes for the writers of every machine.
    bool exactOnShares() override { return true; }

    FileResult moveNoReplace(const std::string &from, const std::string &to,
                             std::string &error) override {
        // Held alone while it is renamed: of consumers that race, the
        // others cannot open it at all (MoveFileEx, which opens the file
        // shared, lets a second rename of the file to where it already is
        // succeed). Renamed through the handle, never replacing.
        const HANDLE file = CreateFileW(
            WideChars(WidePath(from)), DELETE | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            // Gone, or held by another consumer that is taking it: skipped
            // now, looked at again on the next scan if still there.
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
        if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)
            return FileResult::Exists;
        error = ErrorText(e);
        return FileResult::Failed;
    }

    // Renames without replacing (a name of one's own is free).
    FileResult renameOwn(const std::string &from, const std::string &to,
                         std::string &error) override {
        return moveNoReplace(from, to, error);
    }

    bool identity(const std::string &path, std::uint64_t &device,
                  std::uint64_t &inode) override {
        Attributes a;
        if (!attributes(path, a)) return false;
        device = a.device;
        inode = a.inode;
        return true;
    }

    bool attributes(const std::string &path, Attributes &out) override {
        const HANDLE file = CreateFileW(
            WideChars(WidePath(path)), FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
            nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION info;
        const bool ok = GetFileInformationByHandle(file, &info) != 0;
        CloseHandle(file);
        if (!ok) return false;
        out.device = info.dwVolumeSerialNumber;
        out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                    info.nFileIndexLow;
        out.size = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        out.mtimeNs = out.changeNs = Ns(info.ftLastWriteTime);
        out.links = info.nNumberOfLinks;
        return true;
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
            error = "cannot create " + path + ": " + ErrorText(GetLastError());
            return false;
        }
        const DWORD a = GetFileAttributesW(WideChars(w));
        if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
            error = path + " is not a folder";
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
        if (ok && MoveFileExW(WideChars(wide), WideChars(WidePath(path)),
                              MOVEFILE_REPLACE_EXISTING))
            return true;
        error = "cannot write " + path + ": " + ErrorText(ok ? GetLastError() : e);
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

    bool testMove(const std::string &from, const std::string &to,
                  std::string &error) override {
        // Its own name: consumers on other machines share the folder.
        const std::string leaf = ".taskdrop-test." +
                                 std::to_string(GetCurrentProcessId()) + "." +
                                 std::to_string(std::random_device()());
        const std::u16string source = WidePath(join(from, leaf));
        const std::u16string target = WidePath(join(to, leaf));
        const HANDLE file = CreateFileW(WideChars(source), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            error = "cannot write in " + from + ": " + ErrorText(GetLastError());
            return false;
        }
        CloseHandle(file);
        // Without MOVEFILE_COPY_ALLOWED: a move to another volume fails.
        const BOOL moved = MoveFileExW(WideChars(source), WideChars(target), 0);
        const DWORD e = GetLastError();
        DeleteFileW(WideChars(moved ? target : source));
        if (moved) return true;
        if (e == ERROR_NOT_SAME_DEVICE)
            error = to + " is on another volume than " + from +
                    "; a claim is one rename, so give --claim a folder beside it";
        else
            error = "cannot move a file into " + to + ": " + ErrorText(e);
        return false;
    }

    void watch(const std::vector<std::string> &folders,
               const std::vector<bool> &local) override {
        WakeOnStop(reinterpret_cast<std::intptr_t>(wake_));
        CatchStopSignals();
        for (std::size_t i = 0; i < folders.size(); ++i) {
            // One handle of the wait is the wake's.
            if (!local[i] || changes_.size() + 1 == MAXIMUM_WAIT_OBJECTS) continue;
            const HANDLE h = FindFirstChangeNotificationW(
                WideChars(WidePath(folders[i])), FALSE,
                FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                    FILE_NOTIFY_CHANGE_LAST_WRITE);
            if (h != INVALID_HANDLE_VALUE) changes_.push_back(h);
        }
    }

    bool wait(std::int64_t timeoutMs, std::vector<Changed> &) override {
        const auto timeout =
            static_cast<DWORD>(std::min<std::int64_t>(timeoutMs, 0x7FFFFFFF));
        std::vector<HANDLE> handles(changes_);
        if (wake_ != nullptr) handles.push_back(wake_);
        if (handles.empty()) {
            Sleep(timeout);
            return true;
        }
        const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                               handles.data(), FALSE, timeout);
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + changes_.size()) {
            FindNextChangeNotification(changes_[r - WAIT_OBJECT_0]);
            return false; // the notification does not name the file: rescan
        }
        return true;
    }

    void wake() override {
        if (wake_ != nullptr) SetEvent(wake_);
    }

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
    // The open file's identity, kind and size; then its content, if it is a
    // regular file within the limit. Nothing stays held: NTFS file ids carry
    // a sequence number, so an id is not given again soon (and a held handle
    // would refuse the claim).
    static Look Read(HANDLE file, const LookOptions &options) {
        Look look;
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(file, &info)) {
            look.kind = Look::Kind::Failed;
            look.error = "cannot query: " + ErrorText(GetLastError());
            return look;
        }
        look.attributes.device = info.dwVolumeSerialNumber;
        look.attributes.inode =
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
            info.nFileIndexLow;
        look.attributes.mtimeNs = look.attributes.changeNs = Ns(info.ftLastWriteTime);
        look.attributes.size = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            look.kind = Look::Kind::Symlink;
            return look;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            GetFileType(file) != FILE_TYPE_DISK) {
            look.kind = Look::Kind::NotRegular;
            return look;
        }
        // An open that refused writers was granted: no writer holds it.
        look.closedKnown = options.exact;
        if (options.exact) look.closedBy = ClosedBy::ShareMode;
        look.maxSize = options.maxSize;
        if (look.attributes.size > options.maxSize) {
            look.kind = Look::Kind::TooLarge;
            return look;
        }
        ReadContent(file, look);
        return look;
    }

    // Reads the file of `look.size` bytes: Content (shorter if it shrank
    // meanwhile), or Failed.
    static void ReadContent(HANDLE file, Look &look) {
        look.content.resize(static_cast<std::size_t>(look.attributes.size));
        std::size_t have = 0;
        while (have < look.content.size()) {
            DWORD got = 0;
            const auto want = static_cast<DWORD>(
                std::min<std::size_t>(look.content.size() - have, 1 << 30));
            if (!ReadFile(file, &look.content[have], want, &got, nullptr)) {
                look.kind = Look::Kind::Failed;
                look.error = "cannot read: " + ErrorText(GetLastError());
                look.content.clear();
                return;
            }
            if (got == 0) break; // shorter than it was
            have += got;
        }
        look.content.resize(have);
        look.kind = Look::Kind::Content;
    }

    bool forceShare_;
    HANDLE wake_;
    std::vector<HANDLE> changes_;
};

} // namespace

std::unique_ptr<FolderSystem> MakeFolderSystem(bool forceShare) {
    return std::make_unique<Win32FolderSystem>(forceShare);
}

} // namespace taskdrop::tool
