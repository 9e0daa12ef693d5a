// Linux: inotify tells when a writer closed a file, a read lease tells
// whether any process still holds it open for writing, statfs tells a share
// from a local disk, renameat2 claims without replacing (a link and an unlink
// where the file system refuses it), statx asks a share's client for fresh
// attributes, an eventfd wakes the wait.
#include "os/folder_system.hpp"

#include "os/stop_signal.hpp"

#include "task_name.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace taskdrop::tool {

namespace {

// File systems whose files other machines write: their writers' opens and
// closes are invisible here.
bool IsShareType(long type) {
    switch (static_cast<unsigned long>(type)) {
    case 0x65735546UL: // FUSE (sshfs, ...)
    case 0x6969UL:     // NFS
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
    case 0x517BUL:     // SMB
    case 0x01021997UL: // 9p (v9fs)
    case 0x6B414653UL: // AFS (kAFS)
    case 0x5346414FUL: // OpenAFS
    case 0x00C36400UL: // Ceph
    case 0x19830326UL: // FhGFS / BeeGFS
    case 0x47504653UL: // GPFS
    case 0x013111A8UL: // IBRIX
    case 0x0BD00BD0UL: // Lustre
    case 0x786F4256UL: // vboxsf
        return true;
    default: return false;
    }
}

std::string Errno(int e) {
    return std::strerror(e);
}

void WakeFd(int fd) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full: the wait ends then anyway.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

// Whether this process may take leases on files it does not own: its
// effective capabilities (/proc/self/status) hold CAP_LEASE.
bool MayLeaseAnyFile() {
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

std::int64_t Ns(const timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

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

// The entry's status as its file system has it now: a share's client asks
// the server again instead of answering from what it cached (FUSE, NFS), so
// that a file another machine is still writing shows its current length.
// Where statx is missing, what fstatat gives.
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

bool Refused(int e) {
    return e == EINVAL || e == ENOSYS || e == ENOTSUP;
}

class LinuxFolderSystem final : public FolderSystem {
  public:
    explicit LinuxFolderSystem(bool forceShare) : forceShare_(forceShare) {
        // A lease break (another process opening the file for writing in
        // the moment a lease is held) sends SIGIO, which would end us.
        std::signal(SIGIO, SIG_IGN);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        std::random_device random;
        probeTag_ = std::to_string(getpid()) + "." + std::to_string(random());
    }
    ~LinuxFolderSystem() override {
        EndWakeOnStop(wake_);
        if (wake_ >= 0) close(wake_);
        if (inotify_ >= 0) close(inotify_);
    }

    bool isShare(const std::string &folder) override {
        if (forceShare_) return true;
        struct statfs fs {};
        if (statfs(folder.c_str(), &fs) != 0) return false;
        return IsShareType(static_cast<long>(fs.f_type));
    }

    bool list(const std::string &folder, std::vector<ListedEntry> &out,
              std::string &error, Listing which) override {
        const bool all = which == Listing::All;
        revalidate();
        DIR *dir = opendir(folder.c_str());
        if (dir == nullptr) {
            error = Errno(errno);
            return false;
        }
        const std::size_t first = out.size();
        rewatch(folder, dirfd(dir));
        errno = 0;
        while (const dirent *e = readdir(dir)) {
            // Task names: the core checks the digits.
            const bool wanted = all ? std::strcmp(e->d_name, ".") != 0 &&
                                          std::strcmp(e->d_name, "..") != 0
                                    : HasTaskPrefix(e->d_name);
            if (wanted)
                out.push_back({e->d_name, static_cast<std::uint64_t>(e->d_ino),
                               e->d_type == DT_REG, e->d_type == DT_DIR});
            errno = 0;
        }
        const int e = errno;
        closedir(dir);
        if (e != 0) {
            error = Errno(e);
            return false;
        }
        // Where the listing does not give the kind, the entry tells.
        for (std::size_t i = first; all && i < out.size(); ++i) {
            if (out[i].regular || out[i].folder) continue;
            struct stat st {};
            if (lstat(join(folder, out[i].leaf).c_str(), &st) == 0) {
                out[i].regular = S_ISREG(st.st_mode);
                out[i].folder = S_ISDIR(st.st_mode);
            }
        }
        return true;
    }

    Look look(const std::string &path, const LookOptions &options) override {
        Look look;
        struct stat st {};
        // A FIFO, device or link is never opened (O_NOFOLLOW and the fstat
        // below catch an entry swapped since the listing).
        const At a = at(path);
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
        const int fd = openat(
            a.dir(), a.leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

    FileResult moveNoReplace(const std::string &from, const std::string &to,
                             std::string &error) override {
        const At f = at(from), t = at(to);
        const dev_t device = DeviceOf(f);
        if (!movesOf(device).byLink) {
            if (syscall(SYS_renameat2, f.dir(), f.leaf, t.dir(), t.leaf,
                        1U /* RENAME_NOREPLACE */) == 0)
                return FileResult::Done;
            const int e = errno;
            if (!Refused(e)) return Result(e, error);
            // Remembered: the refusal costs a round trip on a share.
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            moves_[device].byLink = true;
        }
        return MoveByLink(f, t, from, to, error);
    }

    FileResult renameOwn(const std::string &from, const std::string &to,
                         std::string &error) override {
        const At f = at(from), t = at(to);
        if (renameat(f.dir(), f.leaf, t.dir(), t.leaf) == 0) return FileResult::Done;
        return Result(errno, error);
    }

    bool movesByLink(const std::string &folder) override {
        return probed(folder).byLink;
    }
    bool identityHolds(const std::string &folder) override {
        return probed(folder).identityHolds;
    }

    bool identity(const std::string &path, std::uint64_t &device,
                  std::uint64_t &inode) override {
        struct stat st {};
        const At a = at(path);
        if (fstatat(a.dir(), a.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        device = st.st_dev;
        inode = st.st_ino;
        return true;
    }

    bool attributes(const std::string &path, Attributes &out) override {
        struct stat st {};
        const At a = at(path);
        if (!FreshStatus(a.dir(), a.leaf, AT_SYMLINK_NOFOLLOW, st)) return false;
        out.device = st.st_dev;
        out.inode = st.st_ino;
        out.size = st.st_size;
        out.mtimeNs = Ns(st.st_mtim);
        out.changeNs = Ns(st.st_ctim);
        out.links = st.st_nlink;
        return true;
    }

    FileResult remove(const std::string &path, std::string &error) override {
        const At a = at(path);
        if (unlinkat(a.dir(), a.leaf, 0) == 0) return FileResult::Done;
        if (errno == ENOENT) return FileResult::Gone;
        error = Errno(errno);
        return FileResult::Failed;
    }

    bool makeFolder(const std::string &path, std::string &error) override {
        if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
            error = path + " is not a folder";
            return false;
        }
        error = "cannot create " + path + ": " + Errno(errno);
        return false;
    }

    bool writeFile(const std::string &path, const std::string &content,
                   std::string &error) override {
        const std::string beside = path + ".new";
        const int fd =
            open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = "cannot create " + beside + ": " + Errno(errno);
            return false;
        }
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = "cannot write " + beside + ": " + Errno(errno);
                close(fd);
                unlink(beside.c_str());
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        if (close(fd) != 0 || rename(beside.c_str(), path.c_str()) != 0) {
            error = "cannot write " + path + ": " + Errno(errno);
            unlink(beside.c_str());
            return false;
        }
        return true;
    }

    bool testMove(const std::string &from, const std::string &to,
                  std::string &error) override {
        // Its own name: consumers on other machines share the folder.
        const std::string leaf = ".taskdrop-test." + std::to_string(getpid()) + "." +
                                 std::to_string(std::random_device()());
        const std::string source = join(from, leaf), target = join(to, leaf);
        const int fd =
            open(source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot write in " + from + ": " + Errno(errno);
            return false;
        }
        close(fd);
        const FileResult r = moveNoReplace(source, target, error);
        unlink(r == FileResult::Done ? target.c_str() : source.c_str());
        if (r == FileResult::Done) return true;
        if (r == FileResult::Failed && error == Errno(EXDEV))
            error = to + " is on another file system (or mount) than " + from +
                    "; a claim is one rename, so give --claim a folder beside it";
        else if (r == FileResult::Failed)
            error = "cannot move a file into " + to + ": " + error;
        else
            error = "cannot move a file into " + to;
        return false;
    }

    FileResult removeFolder(const std::string &path, std::string &error) override {
        if (rmdir(path.c_str()) == 0) return FileResult::Done;
        if (errno == ENOENT) return FileResult::Gone;
        if (errno == ENOTEMPTY || errno == EEXIST) return FileResult::Exists;
        error = Errno(errno);
        return FileResult::Failed;
    }

    void watch(const std::vector<std::string> &folders,
               const std::vector<bool> &local) override {
        // A stop ends the wait (no SA_RESTART) and then the consumer, once
        // its pass is over: nothing taken is left unprinted.
        WakeOnStop(wake_);
        CatchStopSignals();
        for (std::size_t i = 0; i < folders.size(); ++i) {
            if (!local[i]) continue;
            if (inotify_ < 0) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (inotify_ < 0) return; // rescans alone
            addWatch(folders[i], i);
        }
    }

    bool wait(std::int64_t timeoutMs, std::vector<Changed> &changed) override {
        const int timeout =
            static_cast<int>(std::min<std::int64_t>(timeoutMs, INT_MAX));
        if (StopRequested()) return true;
        // The wake first, then the folders' events (either may be missing).
        pollfd p[2];
        nfds_t polled = 0;
        if (wake_ >= 0) p[polled++] = {wake_, POLLIN, 0};
        if (inotify_ >= 0) p[polled++] = {inotify_, POLLIN, 0};
        if (poll(p, polled, timeout) <= 0) return true;
        if (wake_ >= 0 && p[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
        }
        if (inotify_ < 0 || p[polled - 1].revents == 0) return true;
        alignas(inotify_event) char buffer[64 * 1024];
        bool complete = true;
        for (;;) {
            const ssize_t n = read(inotify_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) complete = false;
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                const auto f = folderOf_.find(ev->wd);
                if (f == folderOf_.end() || ev->len == 0) continue;
                changed.push_back({f->second, ev->name});
            }
        }
        return complete;
    }

    void wake() override {
        if (wake_ >= 0) WakeFd(wake_);
    }

    std::string closeRule(const std::string &folder) override {
        if (isShare(folder)) return {};
        // A lease needs the file's owner or CAP_LEASE; without either, time
        // decides for the files of others.
        return MayLeaseAnyFile() ? "lease" : "lease on its own files, else settling";
    }

    std::int64_t steadyMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t wallNs() override {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return Ns(t);
    }
    std::string join(const std::string &folder, const std::string &leaf) override {
        if (!folder.empty() && folder.back() == '/') return folder + leaf;
        return folder + "/" + leaf;
    }

  private:
    // A watched folder: its index for wait(), and the folder the watch
    // follows (inotify watches the inode, not the name).
    struct Watched {
        std::size_t index;
        int wd = -1;
        dev_t device = 0;
        ino_t inode = 0;
    };

    void addWatch(const std::string &folder, std::size_t index) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Watched &w = watched_.insert({folder, Watched{index}}).first->second;
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0) return;
        const int wd = inotify_add_watch(inotify_, folder.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
        if (wd < 0) return;
        // The folder moved away is no longer this one.
        if (w.wd >= 0 && w.wd != wd) {
            inotify_rm_watch(inotify_, w.wd);
            folderOf_.erase(w.wd);
        }
        folderOf_[wd] = index;
        w.wd = wd;
        w.device = st.st_dev;
        w.inode = st.st_ino;
    }

    // A watched folder that list() finds to be another one than the watch
    // follows (gone, then made again) is watched anew.
    void rewatch(const std::string &folder, int fd) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto w = watched_.find(folder);
        struct stat st {};
        if (inotify_ < 0 || w == watched_.end() || fstat(fd, &st) != 0 ||
            (st.st_dev == w->second.device && st.st_ino == w->second.inode))
            return;
        addWatch(folder, w->second.index);
    }

    // A folder kept open, so that operations on many files of a few folders
    // resolve the leaf alone. Shared with the operations that use it, so
    // that one that runs while the folder is dropped keeps it open.
    struct Dir {
        Dir(int f, dev_t d, ino_t i) : fd(f), device(d), inode(i) {}
        Dir(const Dir &) = delete;
        Dir &operator=(const Dir &) = delete;
        ~Dir() { close(fd); }
        const int fd;
        const dev_t device;
        const ino_t inode;
    };
    // A path as its folder's descriptor (or the current folder's) and the
    // leaf.
    struct At {
        std::shared_ptr<const Dir> folder;
        const char *leaf;
        int dir() const { return folder ? folder->fd : AT_FDCWD; }
    };
    // How renames go on one file system, once tried.
    struct Moves {
        bool probed = false;
        bool byLink = false;       // renameat2's RENAME_NOREPLACE is refused
        bool identityHolds = true; // a link's two names have one inode number
    };

    static constexpr std::size_t kMaxHeldFolders = 64;

    At at(const std::string &path) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash + 1 == path.size())
            return {nullptr, path.c_str()};
        const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = dirs_.find(dir);
        if (it == dirs_.end()) {
            // Only so many kept open: `read` may be given files of
            // thousands of folders, each looked at once.
            if (dirs_.size() >= kMaxHeldFolders) return {nullptr, path.c_str()};
            const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0) return {nullptr, path.c_str()};
            if (fstat(fd, &st) != 0) {
                close(fd);
                return {nullptr, path.c_str()};
            }
            it =
                dirs_
                    .emplace(dir, std::make_shared<const Dir>(fd, st.st_dev, st.st_ino))
                    .first;
        }
        return {it->second, path.c_str() + slash + 1};
    }

    // A folder replaced under its name (moved away, made again) is the new
    // one from the next pass on, as its name says.
    void revalidate() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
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

    static FileResult Result(int e, std::string &error) {
        if (e == ENOENT) return FileResult::Gone;
        if (e == EEXIST) return FileResult::Exists;
        error = Errno(e);
        return FileResult::Failed;
    }

    // The file system of the path's folder.
    static dev_t DeviceOf(const At &a) {
        if (a.folder) return a.folder->device;
        struct stat st {};
        return fstatat(AT_FDCWD, ".", &st, 0) == 0 ? st.st_dev : 0;
    }
    Moves movesOf(dev_t device) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return moves_[device];
    }

    // A link to `to`, then the removal of `from`; a taken name is Exists.
    FileResult MoveByLink(const At &f, const At &t, const std::string &from,
                          const std::string &to, std::string &error) {
        struct stat st {};
        if (linkat(f.dir(), f.leaf, t.dir(), t.leaf, 0) != 0) {
            const int e = errno;
            // SFTP has no "already exists": OpenSSH's server answers a link
            // to a taken name with a bare failure, which sshfs gives as EPERM.
            if (e == EPERM || e == ENOENT) {
                if (fstatat(t.dir(), t.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    return FileResult::Exists;
                if (fstatat(f.dir(), f.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                    errno == ENOENT)
                    return FileResult::Gone;
            }
            if (e == ENOENT) {
                error = "cannot link " + from + " to " + to + ": " + Errno(e);
                return FileResult::Failed;
            }
            return Result(e, error);
        }
        if (unlinkat(f.dir(), f.leaf, 0) == 0) return FileResult::Done;
        const int e = errno;
        if (e == ENOENT) {
            // Another consumer moved the file between the link and the
            // unlink: it is that one's, and this name of it goes again.
            unlinkat(t.dir(), t.leaf, 0);
            return FileResult::Gone;
        }
        error = "linked to " + to + " but cannot remove " + from + ": " + Errno(e);
        return FileResult::Failed;
    }

    // How renames go on the folder's file system: the first ask renames a
    // file of its own there without replacing, and links it to a second name
    // if that is refused (one file whose names all have one inode number, or
    // not). A folder that cannot take the file is asked again later.
    Moves probed(const std::string &folder) {
        const dev_t device = DeviceOf(at(join(folder, ".")));
        if (const Moves known = movesOf(device); known.probed) return known;
        Moves found;
        const std::string probe = join(folder, ".taskdrop-probe." + probeTag_);
        const int fd =
            open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return found;
        close(fd);
        std::string renamed = probe + ".r";
        if (syscall(SYS_renameat2, AT_FDCWD, probe.c_str(), AT_FDCWD, renamed.c_str(),
                    1U /* RENAME_NOREPLACE */) != 0) {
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
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Moves &moves = moves_[device];
        // A move that found the refusal meanwhile stays so.
        found.byLink = found.byLink || moves.byLink;
        moves = found;
        return moves;
    }

    // The entry's attributes alone, as the client has them.
    static Look Seen(const At &a, const LookOptions &options) {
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
        return look;
    }

    // The open file's kind and size, and with `exact` whether a writer still
    // holds it; then its content, if it is a regular file within the limit.
    static Look Read(int fd, const LookOptions &options) {
        Look look;
        struct stat st {};
        // Fresh from the server on a share: a client's cached length would
        // end the read short of what is there.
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
            // A read lease is granted only while no process holds the file
            // open for writing: the kernel's word that the writer closed it.
            // It needs the file's owner or CAP_LEASE; without either, time
            // decides, as on a share.
            // The lease goes with the descriptor's close, moments later.
            if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
                look.closedKnown = true;
                look.closedBy = ClosedBy::Lease;
            } else if (errno == EAGAIN || errno == EBUSY) {
                look.kind = Look::Kind::Writing;
                return look;
            }
        }
        if (st.st_size > options.maxSize) {
            look.kind = Look::Kind::TooLarge;
            return look;
        }
        ReadContent(fd, options.maxSize, look);
        return look;
    }

    // Reads the file of `look.size` bytes whole: Content, or TooLarge when it
    // has grown past `maxSize` meanwhile, or Failed.
    static void ReadContent(int fd, std::int64_t maxSize, Look &look) {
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
            // Short of the size it had: the end (a regular file's read is
            // short only there).
            if (have <= size) break;
        }
        look.content.resize(have);
        look.kind = Look::Kind::Content;
    }

    bool forceShare_;
    int wake_ = -1;
    int inotify_ = -1;
    std::string probeTag_;
    // Guards what follows: the listings (on a thread of their own) watch
    // folders made again.
    std::map<int, std::size_t> folderOf_;
    std::map<std::string, Watched> watched_;
    // Guards the watches, the folders kept open and what is known of file
    // systems (a recursive lock: a listing that watches anew holds it).
    std::recursive_mutex mutex_;
    std::map<std::string, std::shared_ptr<const Dir>> dirs_;
    std::map<dev_t, Moves> moves_;
};

} // namespace

std::unique_ptr<FolderSystem> MakeFolderSystem(bool forceShare) {
    return std::make_unique<LinuxFolderSystem>(forceShare);
}

} // namespace taskdrop::tool
