// Linux: folders kept open as O_PATH descriptors, so that the operations on
// the files of a few folders (a consumer's) resolve only their leaf.
#include "os/linux/folder_system_parts.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace taskdrop::tool {

namespace {

// Only so many kept open: `read` may be given files of thousands of
// folders, each looked at once.
constexpr std::size_t kMaxHeldFolders = 64;

} // namespace

std::string JoinPath(const std::string &folder, const std::string &leaf) {
    if (!folder.empty() && folder.back() == '/') return folder + leaf;
    return folder + "/" + leaf;
}

OpenFolders::Dir::~Dir() {
    close(fd);
}

int OpenFolders::At::dir() const {
    return folder ? folder->fd : AT_FDCWD;
}

dev_t OpenFolders::At::device() const {
    if (folder) return folder->device;
    struct stat st {};
    return fstatat(AT_FDCWD, ".", &st, 0) == 0 ? st.st_dev : 0;
}

OpenFolders::At OpenFolders::at(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return {nullptr, path.c_str()};
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = dirs_.find(dir);
    if (it == dirs_.end()) {
        if (dirs_.size() >= kMaxHeldFolders) return {nullptr, path.c_str()};
        const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0) return {nullptr, path.c_str()};
        if (fstat(fd, &st) != 0) {
            close(fd);
            return {nullptr, path.c_str()};
        }
        it = dirs_.emplace(dir, std::make_shared<const Dir>(fd, st.st_dev, st.st_ino))
                 .first;
    }
    return {it->second, path.c_str() + slash + 1};
}

void OpenFolders::revalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = dirs_.begin(); it != dirs_.end();) {
        struct stat st {};
        if (stat(it->first.c_str(), &st) == 0 && st.st_dev == it->second->device &&
            st.st_ino == it->second->inode) {
            ++it;
            continue;
        }
        it = dirs_.erase(it);
    }
}

} // namespace taskdrop::tool
