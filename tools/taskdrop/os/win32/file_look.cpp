// Windows: a look at a file under share modes. The writer shares its open
// file for reading only, so an exact look, an open that does not share
// writing, fails until the writer has closed it. A reparse point is opened
// itself, never its target.
#include "os/win32/folder_system_parts.hpp"

#include "ansi_win32.hpp"
#include "os/win32/error_text.hpp"

#include <algorithm>

namespace taskdrop::tool {

namespace {

// Reads the file of `look.size` bytes: Content (shorter if it shrank
// meanwhile), or Failed.
void ReadContent(HANDLE file, Look &look) {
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

// The open file's identity, kind and size; then its content, if it is a
// regular file within the limit. Nothing stays held: NTFS file ids carry a
// sequence number, so an id is not given again soon (and a held handle
// would refuse the claim).
Look Read(HANDLE file, const LookOptions &options) {
    Look look;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        look.kind = Look::Kind::Failed;
        look.error = "cannot query: " + ErrorText(GetLastError());
        return look;
    }
    look.attributes.device = info.dwVolumeSerialNumber;
    look.attributes.inode =
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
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

} // namespace

Look LookAt(const std::string &path, const LookOptions &options) {
    Look look;
    // Reading, shared with readers and with consumers that move the file.
    // Exact: not shared with a writer, so refused while the writer holds
    // it; else shared, and read while it is written.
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

bool AttributesOf(const std::string &path, Attributes &out) {
    const HANDLE file = CreateFileW(
        WideChars(WidePath(path)), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!ok) return false;
    out.device = info.dwVolumeSerialNumber;
    out.inode =
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    out.mtimeNs = out.changeNs = Ns(info.ftLastWriteTime);
    out.links = info.nNumberOfLinks;
    return true;
}

} // namespace taskdrop::tool
