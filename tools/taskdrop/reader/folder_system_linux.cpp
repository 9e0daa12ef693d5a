// Linux: inotify tells when a writer closed a file, a read lease tells
// whether any process still holds it open for writing, statfs tells a share
// from a local disk, renameat2 claims without replacing, an eventfd wakes
// the wait.
#include "folder_system.hpp"

#include "task_name.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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

volatile std::sig_atomic_t stopAsked = 0;
// The eventfd that ends a wait: a stop ends it whichever thread the signal
// reaches.
int wakeFd = -1;

void WakeFd(int fd) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full: the wait ends then anyway.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

extern "C" void AskStop(int) {
    const int saved = errno;
    stopAsked = 1;
    if (wakeFd >= 0) WakeFd(wakeFd);
    errno = saved;
}

std::int64_t Ns(const timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void CloseHeld(std::intptr_t fd) {
    close(static_cast<int>(fd));
}

void Fill(Look &look, const struct stat &st) {
    look.device = st.st_dev;
    look.inode = st.st_ino;
    look.changeNs = Ns(st.st_ctim);
    look.mtimeNs = Ns(st.st_mtim);
    look.size = st.st_size;
}

class LinuxFolderSystem final : public FolderSystem {
  public:
    explicit LinuxFolderSystem(bool forceShare) : forceShare_(forceShare) {
        // A lease break (another process opening the file for writing in
        // the moment a lease is held) sends SIGIO, which would end us.
        std::signal(SIGIO, SIG_IGN);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~LinuxFolderSystem() override {
        if (wakeFd == wake_) wakeFd = -1;
        if (wake_ >= 0) close(wake_);
        if (inotify_ >= 0) close(inotify_);
        for (const auto &d : dirs_)
            close(d.second.fd);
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
        return true;
    }

    Look look(const std::string &path, const LookOptions &options) override {
        Look look;
        struct stat st {};
        // A FIFO, device or link is never opened (O_NOFOLLOW and the fstat
        // below catch an entry swapped since the listing).
        const At a = at(path);
        if (!options.listedRegular &&
            fstatat(a.dir, a.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
            a.dir, a.leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

    MoveResult moveNoReplace(const std::string &from, const std::string &to,
                             std::string &error) override {
        const At f = at(from), t = at(to);
        if (syscall(SYS_renameat2, f.dir, f.leaf, t.dir, t.leaf,
                    1U /* RENAME_NOREPLACE */) == 0)
            return MoveResult::Moved;
        int e = errno;
        if (e == EINVAL || e == ENOSYS || e == ENOTSUP) {
            // The file system cannot refuse to replace (sshfs, older
            // kernels): test the target first, then rename.
            struct stat st {};
            if (lstat(to.c_str(), &st) == 0) {
                if (lstat(from.c_str(), &st) != 0 && errno == ENOENT)
                    return MoveResult::Gone;
                return MoveResult::Exists;
            }
            if (rename(from.c_str(), to.c_str()) == 0) return MoveResult::Moved;
            e = errno;
        }
        if (e == ENOENT) return MoveResult::Gone;
        if (e == EEXIST) return MoveResult::Exists;
        error = Errno(e);
        return MoveResult::Failed;
    }

    bool identity(const std::string &path, std::uint64_t &device,
                  std::uint64_t &inode) override {
        struct stat st {};
        const At a = at(path);
        if (fstatat(a.dir, a.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        device = st.st_dev;
        inode = st.st_ino;
        return true;
    }

    MoveResult remove(const std::string &path, std::string &error) override {
        const At a = at(path);
        if (unlinkat(a.dir, a.leaf, 0) == 0) return MoveResult::Moved;
        if (errno == ENOENT) return MoveResult::Gone;
        error = Errno(errno);
        return MoveResult::Failed;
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
        const MoveResult r = moveNoReplace(source, target, error);
        unlink(r == MoveResult::Moved ? target.c_str() : source.c_str());
        if (r == MoveResult::Moved) return true;
        if (r == MoveResult::Failed && error == Errno(EXDEV))
            error = to + " is on another file system (or mount) than " + from +
                    "; a claim is one rename, so give --claim a folder beside it";
        else if (r == MoveResult::Failed)
            error = "cannot move a file into " + to + ": " + error;
        else
            error = "cannot move a file into " + to;
        return false;
    }

    MoveResult removeFolder(const std::string &path, std::string &error) override {
        if (rmdir(path.c_str()) == 0) return MoveResult::Moved;
        if (errno == ENOENT) return MoveResult::Gone;
        if (errno == ENOTEMPTY || errno == EEXIST) return MoveResult::Exists;
        error = Errno(errno);
        return MoveResult::Failed;
    }

    void watch(const std::vector<std::string> &folders,
               const std::vector<bool> &local) override {
        // A stop ends the wait (no SA_RESTART) and then the consumer, once
        // its pass is over: nothing taken is left unprinted.
        wakeFd = wake_;
        struct sigaction stop {};
        stop.sa_handler = AskStop;
        sigemptyset(&stop.sa_mask);
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            sigaction(s, &stop, nullptr);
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
        if (stopAsked) return true;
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

    bool stopRequested() override { return stopAsked != 0; }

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
        const auto w = watched_.find(folder);
        struct stat st {};
        if (inotify_ < 0 || w == watched_.end() || fstat(fd, &st) != 0 ||
            (st.st_dev == w->second.device && st.st_ino == w->second.inode))
            return;
        addWatch(folder, w->second.index);
    }

    // A path as its folder's descriptor and the leaf: operations on many
    // files of a few folders then resolve the leaf alone.
    struct At {
        int dir;
        const char *leaf;
    };
    struct Dir {
        int fd;
        dev_t device;
        ino_t inode;
    };

    static constexpr std::size_t kMaxHeldFolders = 64;

    At at(const std::string &path) {
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || slash + 1 == path.size())
            return {AT_FDCWD, path.c_str()};
        const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        auto it = dirs_.find(dir);
        if (it == dirs_.end()) {
            // Only so many kept open: `read` may be given files of
            // thousands of folders, each looked at once.
            if (dirs_.size() >= kMaxHeldFolders) return {AT_FDCWD, path.c_str()};
            const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            struct stat st {};
            if (fd < 0) return {AT_FDCWD, path.c_str()};
            if (fstat(fd, &st) != 0) {
                close(fd);
                return {AT_FDCWD, path.c_str()};
            }
            it = dirs_.emplace(dir, Dir{fd, st.st_dev, st.st_ino}).first;
        }
        return {it->second.fd, path.c_str() + slash + 1};
    }

    // A folder replaced under its name (moved away, made again) is the new
    // one from the next pass on, as its name says.
    void revalidate() {
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            struct stat st {};
            if (stat(it->first.c_str(), &st) == 0 && st.st_dev == it->second.device &&
                st.st_ino == it->second.inode) {
                ++it;
                continue;
            }
            close(it->second.fd);
            it = dirs_.erase(it);
        }
    }

    // The open file's kind and size, and with `exact` whether a writer still
    // holds it; then its content, if it is a regular file within the limit.
    static Look Read(int fd, const LookOptions &options) {
        Look look;
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            look.kind = Look::Kind::Failed;
            look.error = "cannot query: " + Errno(errno);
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
        const auto size = static_cast<std::size_t>(look.size);
        look.content.resize(size + 1);
        std::size_t have = 0;
        for (;;) {
            if (have == look.content.size()) {
                // Grown past the limit while being read: no further.
                if (static_cast<std::int64_t>(have) > maxSize) {
                    look.kind = Look::Kind::TooLarge;
                    look.size = static_cast<std::int64_t>(have);
                    look.content.clear();
                    return;
                }
                look.content.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
                    have * 2, static_cast<std::uint64_t>(maxSize) + 1)));
            }
            const ssize_t n = read(fd, &look.content[have], look.content.size() - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                look.kind = Look::Kind::Failed;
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
    std::map<int, std::size_t> folderOf_;
    std::map<std::string, Watched> watched_;
    std::map<std::string, Dir> dirs_;
};

} // namespace

std::unique_ptr<FolderSystem> MakeFolderSystem(bool forceShare) {
    return std::make_unique<LinuxFolderSystem>(forceShare);
}

} // namespace taskdrop::tool
