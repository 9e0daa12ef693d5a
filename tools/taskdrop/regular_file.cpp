#include "regular_file.hpp"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace taskdrop::tool {
namespace {

std::string tooLarge(std::uint64_t size) {
    return "larger than --max-size (" + std::to_string(size) + " bytes)";
}

#ifdef _WIN32
std::string windowsError(const char *what) {
    return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}
#endif

} // namespace

#ifdef _WIN32
FileContent ReadRegularFile(const std::string &path, std::uint64_t maxSize) {
    FileContent result;
    const int units = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), units);
    // The reparse point itself is opened, never its target; the writer's
    // sharing (reading only) lets this open succeed while it writes.
    const HANDLE file = CreateFileW(
        wide.c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        result.problem = windowsError("cannot open");
        return result;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        result.problem = windowsError("cannot query");
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        result.problem = "symbolic link";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
               GetFileType(file) != FILE_TYPE_DISK) {
        result.problem = "not a regular file";
    } else {
        const std::uint64_t size =
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        if (size > maxSize) {
            result.problem = tooLarge(size);
        } else {
            result.content.resize(static_cast<std::size_t>(size));
            std::size_t done = 0;
            while (done < result.content.size()) {
                DWORD got = 0;
                const DWORD want = static_cast<DWORD>(
                    std::min<std::size_t>(result.content.size() - done, 1u << 30));
                if (!ReadFile(file, result.content.data() + done, want, &got,
                              nullptr)) {
                    result.problem = windowsError("cannot read");
                    break;
                }
                if (got == 0) break; // shorter than it was
                done += got;
            }
            result.content.resize(done);
        }
    }
    CloseHandle(file);
    return result;
}
#else
FileContent ReadRegularFile(const std::string &path, std::uint64_t maxSize) {
    FileContent result;
    // Looked at first without opening: opening a device may act on it.
    struct stat before {};
    if (lstat(path.c_str(), &before) != 0) {
        result.problem = std::string("cannot open: ") + std::strerror(errno);
        return result;
    }
    if (S_ISLNK(before.st_mode)) {
        result.problem = "symbolic link";
        return result;
    }
    if (!S_ISREG(before.st_mode)) {
        result.problem = "not a regular file";
        return result;
    }
    // The entry may be replaced in between: O_NOFOLLOW refuses a link,
    // O_NONBLOCK keeps a FIFO from blocking, and fstat checks what was opened.
    const int fd =
        open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.problem = errno == ELOOP
                             ? std::string("symbolic link")
                             : std::string("cannot open: ") + std::strerror(errno);
        return result;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        result.problem = std::string("cannot query: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        result.problem = "not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > maxSize) {
        result.problem = tooLarge(static_cast<std::uint64_t>(st.st_size));
    } else {
        // Read to the end, but never past the limit should the file grow.
        result.content.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t done = 0;
        for (;;) {
            if (done == result.content.size()) {
                if (done > maxSize) break;
                result.content.resize(static_cast<std::size_t>(
                    std::min<std::uint64_t>(done * 2, maxSize + 1)));
            }
            const ssize_t got =
                read(fd, result.content.data() + done, result.content.size() - done);
            if (got < 0) {
                if (errno == EINTR) continue;
                result.problem = std::string("cannot read: ") + std::strerror(errno);
                break;
            }
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        result.content.resize(done);
        if (result.problem.empty() && done > maxSize) {
            result.content.clear();
            result.problem = tooLarge(done);
        }
    }
    close(fd);
    return result;
}
#endif

} // namespace taskdrop::tool
