// Linux: a look at a file that trusts nothing of it: never following a
// link, never blocking on a FIFO or device, reading a regular file within
// the limit only; a read lease tells whether any process still holds it
// open for writing, and statx asks a share's client for fresh attributes.
#include "os/linux/folder_system_parts.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

namespace taskdrop::tool {

namespace {

void CloseHeld(std::intptr_t fd) {
    close(static_cast<int>(fd));
}

void Fill(Look &look, const struct stat &st) {
    look.attributes.device = st.st_dev;
    look.attributes.inode = st.st_ino;
    look.attributes.changeNs = Ns(st.st_ctim);
    look.attributes.mtimeNs = Ns(st.st_mtim);
    look.attributes.size = st.st_size;
}

// The entry's attributes alone, as the client has them.
Look Seen(const OpenFolders::At &a, const LookOptions &options) {
    Look look;
    struct stat st {};
    if (fstatat(a.dir(), a.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        if (e != ENOENT && e != ENOTDIR) look.kind = Look::Kind::Failed;
        look.error = "cannot open: " + Errno(e);
        return look;
    }
    Fill(look, st);
    look.kind = S_ISLNK(st.st_mode)            ? Look::Kind::Symlink
                : !S_ISREG(st.st_mode)         ? Look::Kind::NotRegular
                : st.st_size > options.maxSize ? Look::Kind::TooLarge
                                               : Look::Kind::Seen;
    look.maxSize = options.maxSize;
    return look;
}

// Reads the file of `look.size` bytes whole: Content, or TooLarge when it
// has grown past `maxSize` meanwhile, or Failed.
void ReadContent(int fd, std::int64_t maxSize, Look &look) {
    const auto size = static_cast<std::size_t>(look.attributes.size);
    look.content.resize(size + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == look.content.size()) {
            // Grown past the limit while being read: no further.
            if (static_cast<std::int64_t>(have) > maxSize) {
                look.kind = Look::Kind::TooLarge;
                look.attributes.size = static_cast<std::int64_t>(have);
                look.content.clear();
                return;
            }
            look.content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
                have * 2, static_cast<std::uint64_t>(maxSize) + 1)));
        }
        const ssize_t n = read(fd, &look.content[have], look.content.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Claimed by another consumer meanwhile (a share's client).
            look.kind = errno == ENOENT || errno == ESTALE ? Look::Kind::Gone
                                                           : Look::Kind::Failed;
            look.error = "cannot read: " + Errno(errno);
            look.content.clear();
            return;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        // Short of the size it had: the end (a regular file's read is short
        // only there).
        if (have <= size) break;
    }
    look.content.resize(have);
    look.kind = Look::Kind::Content;
}

// The open file's kind and size, and with `exact` whether a writer still
// holds it; then its content, if it is a regular file within the limit.
Look Read(int fd, const LookOptions &options) {
    Look look;
    struct stat st {};
    // Fresh from the server on a share: a client's cached length would end
    // the read short of what is there.
    if (options.cachedLength ? fstat(fd, &st) != 0
                             : !FreshStatus(fd, "", AT_EMPTY_PATH, st)) {
        // A share's client asks by name: a file that another consumer
        // claimed since it was opened is gone.
        const int e = errno;
        if (e != ENOENT && e != ESTALE) look.kind = Look::Kind::Failed;
        look.error = "cannot query: " + Errno(e);
        return look;
    }
    Fill(look, st);
    if (!S_ISREG(st.st_mode)) {
        look.kind = Look::Kind::NotRegular;
        return look;
    }
    if (options.exact) {
        // A read lease is granted only while no process holds the file open
        // for writing: the kernel's word that the writer closed it. It
        // needs the file's owner or CAP_LEASE; without either, time decides,
        // as on a share. The lease goes with the descriptor's close, moments
        // later.
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            look.closedKnown = true;
            look.closedBy = ClosedBy::Lease;
        } else if (errno == EAGAIN || errno == EBUSY) {
            look.kind = Look::Kind::Writing;
            return look;
        }
    }
    look.maxSize = options.maxSize;
    if (st.st_size > options.maxSize) {
        look.kind = Look::Kind::TooLarge;
        return look;
    }
    ReadContent(fd, options.maxSize, look);
    return look;
}

} // namespace

bool FreshStatus(int dir, const char *leaf, int flags, struct stat &st) {
    struct statx x {};
    if (statx(dir, leaf, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &x) != 0) {
        if (errno != ENOSYS) return false;
        return fstatat(dir, leaf, &st, flags) == 0;
    }
    st = {};
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_ino = x.stx_ino;
    st.st_mode = x.stx_mode;
    st.st_nlink = x.stx_nlink;
    st.st_size = static_cast<off_t>(x.stx_size);
    using Nanoseconds = decltype(st.st_mtim.tv_nsec);
    st.st_mtim = {static_cast<time_t>(x.stx_mtime.tv_sec),
                  static_cast<Nanoseconds>(x.stx_mtime.tv_nsec)};
    st.st_ctim = {static_cast<time_t>(x.stx_ctime.tv_sec),
                  static_cast<Nanoseconds>(x.stx_ctime.tv_nsec)};
    return true;
}

Look LookAt(const OpenFolders::At &a, const LookOptions &options) {
    Look look;
    struct stat st {};
    // A FIFO, device or link is never opened (O_NOFOLLOW and the fstat in
    // Read catch an entry swapped since the listing).
    if (options.statOnly) return Seen(a, options);
    if (!options.listedRegular &&
        fstatat(a.dir(), a.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        if (e != ENOENT && e != ENOTDIR) look.kind = Look::Kind::Failed;
        look.error = "cannot open: " + Errno(e);
        return look;
    }
    if (!options.listedRegular) {
        Fill(look, st);
        if (S_ISLNK(st.st_mode)) {
            look.kind = Look::Kind::Symlink;
            return look;
        }
        if (!S_ISREG(st.st_mode)) {
            look.kind = Look::Kind::NotRegular;
            return look;
        }
    }
    // Never a link, never blocking, even if the entry was swapped since.
    const int fd = openat(a.dir(), a.leaf,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        look = Look{};
        if (e != ENOENT)
            look.kind = e == ELOOP ? Look::Kind::Symlink : Look::Kind::Failed;
        look.error = "cannot open: " + Errno(e);
        return look;
    }
    look = Read(fd, options);
    if (look.kind == Look::Kind::Content)
        look.held = HeldFile(fd, CloseHeld);
    else
        close(fd);
    return look;
}

void IgnoreLeaseBreaks() {
    std::signal(SIGIO, SIG_IGN);
}

bool MayLeaseAnyFile() {
    // Its effective capabilities (/proc/self/status) hold CAP_LEASE.
    std::FILE *status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return false;
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr)
        found = std::sscanf(line, "CapEff: %llx", &effective) == 1;
    std::fclose(status);
    return found && (effective >> CAP_LEASE & 1) != 0;
}

} // namespace taskdrop::tool
