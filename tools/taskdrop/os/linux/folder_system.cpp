// Linux: the folder system, put together from its parts
// (folder_system_parts.hpp): folders kept open, looks and their leases,
// no-replace moves, change events. Here besides: statfs tells a share from a
// local disk, listings, removals, folders made, files written in one step,
// the clocks.
#include "os/folder_system.hpp"

#include "os/linux/folder_system_parts.hpp"
#include "task_name.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <memory>

namespace taskdrop::tool {

std::string Errno(int e) {
    return std::strerror(e);
}

std::int64_t Ns(const timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {

// A listing's entries handed on at a time, when they are asked for in
// pieces: small enough that the last one is used in moments after the
// listing ends.
constexpr std::size_t kListedPiece = 4096;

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

class LinuxFolderSystem final : public FolderSystem {
  public:
    explicit LinuxFolderSystem(bool forceShare)
        : forceShare_(forceShare), moves_(folders_) {
        IgnoreLeaseBreaks();
    }

    bool isShare(const std::string &folder) override {
        if (forceShare_) return true;
        struct statfs fs {};
        if (statfs(folder.c_str(), &fs) != 0) return false;
        return IsShareType(static_cast<long>(fs.f_type));
    }

    // Calls `f` with each entry of the folder; false with `error` when it
    // cannot be read.
    template <class F>
    bool readFolder(const std::string &folder, std::string &error, F &&f) {
        folders_.revalidate();
        DIR *dir = opendir(folder.c_str());
        if (dir == nullptr) {
            error = Errno(errno);
            return false;
        }
        events_.rewatch(folder, dirfd(dir));
        // The folder open, its path is not needed again.
        events_.opened(folder);
        errno = 0;
        while (const dirent *e = readdir(dir)) {
            f(*e);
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

    bool listTasks(const std::string &folder, std::vector<ListedTask> &out,
                   std::string &error, const TaskPiece &piece) override {
        const std::size_t fixed = kTaskNamePrefix.size() + kTaskNameSuffix.size();
        if (piece) out.reserve(out.size() + kListedPiece);
        return readFolder(folder, error, [&](const dirent &e) {
            if (!HasTaskPrefix(e.d_name)) return;
            const std::string_view leaf(e.d_name);
            const auto count = CountOfTaskLeaf(leaf);
            if (!count || leaf.size() - fixed > 255) return;
            out.push_back({*count, static_cast<std::uint64_t>(e.d_ino),
                           static_cast<std::uint8_t>(leaf.size() - fixed),
                           e.d_type == DT_REG});
            if (!piece || out.size() < kListedPiece) return;
            piece(out);
            out.clear();
            out.reserve(kListedPiece);
        });
    }

    bool list(const std::string &folder, std::vector<ListedEntry> &out,
              std::string &error, Listing which) override {
        const bool all = which == Listing::All;
        const std::size_t first = out.size();
        const bool read = readFolder(folder, error, [&](const dirent &e) {
            // Task names: the core checks the digits.
            const bool wanted = all ? std::strcmp(e.d_name, ".") != 0 &&
                                          std::strcmp(e.d_name, "..") != 0
                                    : HasTaskPrefix(e.d_name);
            if (wanted)
                out.push_back({e.d_name, static_cast<std::uint64_t>(e.d_ino),
                               e.d_type == DT_REG, e.d_type == DT_DIR});
        });
        if (!read) return false;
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
        return LookAt(folders_.at(path), options);
    }

    FileResult moveNoReplace(const std::string &from, const std::string &to,
                             std::string &error) override {
        return moves_.move(from, to, error);
    }
    FileResult renameOwn(const std::string &from, const std::string &to,
                         std::string &error) override {
        return moves_.renameOwn(from, to, error);
    }
    bool movesByLink(const std::string &folder) override {
        return moves_.probed(folder).byLink;
    }
    bool identityHolds(const std::string &folder) override {
        return moves_.probed(folder).identityHolds;
    }
    bool testMove(const std::string &from, const std::string &to,
                  std::string &error) override {
        return moves_.test(from, to, error);
    }

    bool identity(const std::string &path, std::uint64_t &device,
                  std::uint64_t &inode) override {
        struct stat st {};
        const OpenFolders::At a = folders_.at(path);
        if (fstatat(a.dir(), a.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        device = st.st_dev;
        inode = st.st_ino;
        return true;
    }

    bool attributes(const std::string &path, Attributes &out) override {
        struct stat st {};
        const OpenFolders::At a = folders_.at(path);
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
        const OpenFolders::At a = folders_.at(path);
        if (unlinkat(a.dir(), a.leaf, 0) == 0) return FileResult::Done;
        if (errno == ENOENT) return FileResult::Gone;
        error = Errno(errno);
        return FileResult::Failed;
    }

    bool makeFolder(const std::string &path, std::string &error) override {
        if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
            error = "it exists and is not a folder";
            return false;
        }
        error = Errno(errno);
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
        if (close(fd) != 0) {
            error = "cannot write " + beside + ": " + Errno(errno);
            unlink(beside.c_str());
            return false;
        }
        if (rename(beside.c_str(), path.c_str()) != 0) {
            error = "cannot put " + beside + " in its place: " + Errno(errno);
            unlink(beside.c_str());
            return false;
        }
        return true;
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
        events_.watch(folders, local);
    }
    bool wait(std::int64_t timeoutMs, std::vector<Changed> &changed) override {
        return events_.wait(timeoutMs, changed);
    }
    void wake() override { events_.wake(); }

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
        return JoinPath(folder, leaf);
    }

  private:
    bool forceShare_;
    OpenFolders folders_;
    NoReplaceMoves moves_; // uses folders_
    FolderEvents events_;
};

} // namespace

std::unique_ptr<FolderSystem> MakeFolderSystem(bool forceShare) {
    return std::make_unique<LinuxFolderSystem>(forceShare);
}

} // namespace taskdrop::tool
