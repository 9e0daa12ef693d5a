// The parts of the Linux folder system (folder_system.cpp puts them
// together behind FolderSystem): folders kept open (open_folders.cpp),
// looks at files and their leases (file_look.cpp), moves that never replace
// and how each file system moves (no_replace_move.cpp), and the change
// events of watched folders (folder_events.cpp). Internal to os/linux/.
#pragma once

#include "os/folder_system.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taskdrop::tool {

// The system's text for errno `e`.
std::string Errno(int e);
// A file time in nanoseconds.
std::int64_t Ns(const timespec &t);
// The path of `leaf` in `folder`.
std::string JoinPath(const std::string &folder, const std::string &leaf);

// Folders kept open, so that operations on many files of a few folders
// resolve the leaf alone. Safe from several threads at once.
class OpenFolders {
  public:
    // A folder kept open. Shared with the operations that use it, so that
    // one that runs while the folder is dropped keeps it open.
    struct Dir {
        Dir(int f, dev_t d, ino_t i) : fd(f), device(d), inode(i) {}
        Dir(const Dir &) = delete;
        Dir &operator=(const Dir &) = delete;
        ~Dir();
        const int fd;
        const dev_t device;
        const ino_t inode;
    };
    // A path as its folder's descriptor (or the current folder's) and the
    // leaf, which points into the path given.
    struct At {
        std::shared_ptr<const Dir> folder;
        const char *leaf;
        int dir() const;
        // The file system of the path's folder.
        dev_t device() const;
    };

    // `path` as its folder, kept open from now on (up to a limit), and its
    // leaf.
    At at(const std::string &path);
    // A folder replaced under its name (moved away, made again) is the new
    // one from now on, as its name says.
    void revalidate();

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Dir>> dirs_;
};

// A file's status as its file system has it now: a share's client asks the
// server again instead of answering from what it cached (FUSE, NFS), so
// that a file another machine is still writing shows its current length.
// Where statx is missing, what fstatat gives.
bool FreshStatus(int dir, const char *leaf, int flags, struct stat &st);
// The file at `a`, looked at as FolderSystem::look says.
Look LookAt(const OpenFolders::At &a, const LookOptions &options);
// A lease break (another process opening the file for writing in the
// moment a lease is held) sends SIGIO, which would end the process: it is
// ignored from now on.
void IgnoreLeaseBreaks();
// Whether this process may take leases on files it does not own.
bool MayLeaseAnyFile();

// Moves that never replace a file: renameat2's RENAME_NOREPLACE, or a link
// and an unlink where the file system refuses that; and what is known of how
// each file system moves, asked once. Safe from several threads at once.
class NoReplaceMoves {
  public:
    // How renames go on one file system, once tried.
    struct Moves {
        bool probed = false;
        bool byLink = false;       // renameat2's RENAME_NOREPLACE is refused
        bool identityHolds = true; // a link's two names have one inode number
    };

    explicit NoReplaceMoves(OpenFolders &folders);

    // As FolderSystem::moveNoReplace, renameOwn and testMove.
    FileResult move(const std::string &from, const std::string &to, std::string &error);
    FileResult renameOwn(const std::string &from, const std::string &to,
                         std::string &error);
    bool test(const std::string &from, const std::string &to, std::string &error);
    // How renames go on the folder's file system: the first ask tries a
    // file of its own there; a folder that cannot take one is asked again
    // later.
    Moves probed(const std::string &folder);

  private:
    Moves movesOf(dev_t device);
    // A link to `to`, then the removal of `from`; a taken name is Exists.
    FileResult moveByLink(const OpenFolders::At &f, const OpenFolders::At &t,
                          std::string &error);

    OpenFolders *folders_;
    std::string probeTag_; // the probe files' names: this process's own
    std::mutex mutex_;
    std::map<dev_t, Moves> moves_;
};

// The change events of the watched folders (inotify: a writer's close, a
// file moved in) and the wake of the wait for them (an eventfd, which a stop
// writes too).
class FolderEvents {
  public:
    FolderEvents();
    ~FolderEvents();
    FolderEvents(const FolderEvents &) = delete;
    FolderEvents &operator=(const FolderEvents &) = delete;

    // As FolderSystem::watch, wait and wake. watch() watches the folders
    // for names made and moved in at once, and for their writers' closes
    // once watchCloses() is called (the first wait calls it, if none did).
    void watch(const std::vector<std::string> &folders, const std::vector<bool> &local);
    bool wait(std::int64_t timeoutMs, std::vector<Changed> &changed);
    void wake();
    // A watched folder that a listing finds to be another one than the
    // watch follows (gone, then made again) is watched anew; `fd` is the
    // folder as the listing opened it. Safe from the lister's thread.
    void rewatch(const std::string &folder, int fd);
    // Watches the folders of watch() for their writers' closes too, on a
    // thread beside the caller's, unless that is done or under way. (The
    // kernel walks every entry it holds of a folder meanwhile, with the
    // folder held: a tenth of a second at a million files, in which a path
    // to it waits.) Safe from the lister's thread.
    void watchCloses();
    // A listing has opened `folder`: once it is one of them, watchCloses().
    void opened(const std::string &folder);

  private:
    // A watched folder: its index for wait(), and the folder the watch
    // follows (inotify watches the inode, not the name).
    struct Watched {
        std::size_t index;
        int wd = -1;
        dev_t device = 0;
        ino_t inode = 0;
    };
    // With mutex_ held: watches the folder for the events `mask` names.
    void addWatch(const std::string &folder, std::size_t index, std::uint32_t mask);
    // Watches the folder for its writers' closes too (on closes_).
    void watchClosesOf(const std::string &folder);

    int wake_ = -1;
    int inotify_ = -1;
    // Guards what follows: listings (on a thread of their own) watch
    // folders made again.
    std::mutex mutex_;
    std::map<int, std::size_t> folderOf_;
    std::map<std::string, Watched> watched_;
    // The folders whose closes are not yet watched, and the thread that
    // watches them (joined before inotify_ is closed).
    std::vector<std::string> closing_;
    std::thread closes_;
};

} // namespace taskdrop::tool
