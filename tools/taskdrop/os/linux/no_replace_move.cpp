// Linux: moves that never replace a file. renameat2's RENAME_NOREPLACE where
// the file system has it; where it refuses it (sshfs, GlusterFS's FUSE
// client, NFS), a link to the new name and the removal of the old. Which of
// the two a file system takes, and whether its inode numbers tell files
// apart, is probed once with a file of this process's own.
#include "os/linux/folder_system_parts.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>

namespace taskdrop::tool {

namespace {

constexpr unsigned kRenameNoReplace = 1U; // RENAME_NOREPLACE

bool Refused(int e) {
    return e == EINVAL || e == ENOSYS || e == ENOTSUP;
}

FileResult Result(int e, std::string &error) {
    if (e == ENOENT) return FileResult::Gone;
    if (e == EEXIST) return FileResult::Exists;
    error = Errno(e);
    return FileResult::Failed;
}

} // namespace

NoReplaceMoves::NoReplaceMoves(OpenFolders &folders) : folders_(&folders) {
    std::random_device random;
    probeTag_ = std::to_string(getpid()) + "." + std::to_string(random());
}

NoReplaceMoves::Moves NoReplaceMoves::movesOf(dev_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    return moves_[device];
}

FileResult NoReplaceMoves::move(const std::string &from, const std::string &to,
                                std::string &error) {
    const OpenFolders::At f = folders_->at(from), t = folders_->at(to);
    const dev_t device = f.device();
    if (!movesOf(device).byLink) {
        if (syscall(SYS_renameat2, f.dir(), f.leaf, t.dir(), t.leaf,
                    kRenameNoReplace) == 0)
            return FileResult::Done;
        const int e = errno;
        if (!Refused(e)) return Result(e, error);
        // Remembered: the refusal costs a round trip on a share.
        std::lock_guard<std::mutex> lock(mutex_);
        moves_[device].byLink = true;
    }
    return moveByLink(f, t, error);
}

FileResult NoReplaceMoves::renameOwn(const std::string &from, const std::string &to,
                                     std::string &error) {
    const OpenFolders::At f = folders_->at(from), t = folders_->at(to);
    if (renameat(f.dir(), f.leaf, t.dir(), t.leaf) == 0) return FileResult::Done;
    return Result(errno, error);
}

FileResult NoReplaceMoves::moveByLink(const OpenFolders::At &f,
                                      const OpenFolders::At &t, std::string &error) {
    struct stat st {};
    if (linkat(f.dir(), f.leaf, t.dir(), t.leaf, 0) != 0) {
        const int e = errno;
        // SFTP has no "already exists": OpenSSH's server answers a link to a
        // taken name with a bare failure, which sshfs gives as EPERM.
        if (e == EPERM || e == ENOENT) {
            if (fstatat(t.dir(), t.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0)
                return FileResult::Exists;
            if (fstatat(f.dir(), f.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT)
                return FileResult::Gone;
        }
        if (e == ENOENT) {
            error = "cannot link: " + Errno(e);
            return FileResult::Failed;
        }
        return Result(e, error);
    }
    if (unlinkat(f.dir(), f.leaf, 0) == 0) return FileResult::Done;
    const int e = errno;
    if (e == ENOENT) {
        // Another consumer moved the file between the link and the unlink:
        // it is that one's, and this name of it goes again.
        unlinkat(t.dir(), t.leaf, 0);
        return FileResult::Gone;
    }
    error = "linked to the new name, but cannot remove the old: " + Errno(e);
    return FileResult::Failed;
}

NoReplaceMoves::Moves NoReplaceMoves::probed(const std::string &folder) {
    // The first ask renames a file of its own there without replacing, and
    // links it to a second name if that is refused (one file whose names
    // all have one inode number, or not).
    const dev_t device = folders_->at(JoinPath(folder, ".")).device();
    if (const Moves known = movesOf(device); known.probed) return known;
    Moves found;
    const std::string probe = JoinPath(folder, ".taskdrop-probe." + probeTag_);
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return found;
    close(fd);
    std::string renamed = probe + ".r";
    if (syscall(SYS_renameat2, AT_FDCWD, probe.c_str(), AT_FDCWD, renamed.c_str(),
                kRenameNoReplace) != 0) {
        const int e = errno;
        renamed = probe;
        if (!Refused(e)) {
            unlink(probe.c_str());
            return found;
        }
        found.byLink = true;
    }
    const std::string linked = renamed + ".l";
    struct stat one {
    }, two{};
    if (link(renamed.c_str(), linked.c_str()) == 0) {
        found.identityHolds = lstat(renamed.c_str(), &one) == 0 &&
                              lstat(linked.c_str(), &two) == 0 &&
                              one.st_ino == two.st_ino && one.st_dev == two.st_dev;
        unlink(linked.c_str());
    } else {
        // No links: names cannot be compared; judged by content.
        found.identityHolds = false;
    }
    unlink(renamed.c_str());
    found.probed = true;
    std::lock_guard<std::mutex> lock(mutex_);
    Moves &moves = moves_[device];
    // A move that found the refusal meanwhile stays so.
    found.byLink = found.byLink || moves.byLink;
    moves = found;
    return moves;
}

bool NoReplaceMoves::test(const std::string &from, const std::string &to,
                          std::string &error) {
    // Its own name: consumers on other machines share the folder.
    const std::string leaf = ".taskdrop-test." + std::to_string(getpid()) + "." +
                             std::to_string(std::random_device()());
    const std::string source = JoinPath(from, leaf), target = JoinPath(to, leaf);
    const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + source + ": " + Errno(errno);
        return false;
    }
    close(fd);
    const FileResult r = move(source, target, error);
    unlink(r == FileResult::Done ? target.c_str() : source.c_str());
    if (r == FileResult::Done) return true;
    if (r == FileResult::Failed && error == Errno(EXDEV))
        error = "it is on another file system (or mount), and a claim is one "
                "rename: give --claim a folder beside the watched one";
    else
        error = "cannot move " + source + " to " + target + ": " +
                (r == FileResult::Failed ? error
                 : r == FileResult::Gone ? std::string("it is gone")
                                         : std::string("the name is taken"));
    return false;
}

} // namespace taskdrop::tool
