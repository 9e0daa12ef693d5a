// POSIX: the folder's entry, the caller's access to it and its file
// system's free space.
#include "os/folder_cause.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace taskdrop::tool {

std::string WhyFolderRefuses(const std::string &folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        switch (errno) {
        case ENOENT: return "no such folder";
        case ENOTDIR: return "no such folder (a part of its path is a file)";
        case EACCES: return "permission denied (on the way to it)";
        default: return std::strerror(errno);
        }
    }
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        if (errno == EACCES) return "permission denied";
        if (errno == EROFS) return "read-only file system";
        return std::strerror(errno);
    }
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) == 0) {
        if (fs.f_bavail == 0) return "disk full";
        if (fs.f_files != 0 && fs.f_favail == 0) return "disk full (no free inodes)";
    }
    return {};
}

} // namespace taskdrop::tool
