// What `watch` needs of the operating system, behind one small interface:
// listing a folder, looking at one task file without trusting it, telling
// whether its writer has closed it, claiming it by rename (or by a link where
// the file system cannot rename without replacing), and waiting for the
// folder to change. os/linux/folder_system.cpp and os/win32/folder_system.cpp
// implement it, each from the parts in its folder's folder_system_parts.hpp;
// the tests script their own. `read` looks at its files through it too, so
// that one rule decides what is read.
// Unlike the library's Platform, one object for the whole process, each
// command makes a FolderSystem of its own: it has options and owns what it
// keeps open (change watches, open folders). Looks, moves, attributes and
// wake() may be called from several threads at once (a consumer's workers);
// everything else from one thread.
//
// Who names the path in an error: the `error` that a method fills (and a
// look's) gives the system's reason, after what was attempted where one call
// takes several steps ("cannot open: ...", "cannot link: ..."), and never a
// path the caller passed: the caller adds the one the person reading needs
// ("cannot claim in/task_….dat: Permission denied"), once. Where the method
// itself chose a path that the caller did not pass (writeFile's NAME.new
// beside the file, testMove's file of its own), it names that one, which no
// caller could.
#pragma once

#include "os/held_file.hpp"
#include "task_name.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace taskdrop::tool {

// Large enough for a line with three texts of 16 MiB each and more.
constexpr std::uint64_t kDefaultMaxSize = 64ull << 20;

// One entry of a folder listing. `id` tells files of one name apart over
// time (the inode number where the listing gives one, else 0).
struct ListedEntry {
    std::string leaf;
    std::uint64_t id = 0;
    bool regular = false; // the listing says it is a regular file
    bool folder = false;  // the listing says it is a folder (Listing::All)
};

// One entry of a listing of task names, the name held as its count and the
// number of its digits (task_name.hpp: "task_", at least 14 digits, ".dat")
// rather than as text: a listing of a million names stays small.
struct ListedTask {
    std::int64_t count = 0;
    std::uint64_t id = 0; // as ListedEntry's
    std::uint8_t digits = 0;
    bool regular = false; // the listing says it is a regular file
};

// The entries of a listing that are task names, as ListedTask.
inline void AppendListedTasks(const std::vector<ListedEntry> &entries,
                              std::vector<ListedTask> &out) {
    const std::size_t fixed = kTaskNamePrefix.size() + kTaskNameSuffix.size();
    for (const ListedEntry &e : entries) {
        const auto count = CountOfTaskLeaf(e.leaf);
        if (count && e.leaf.size() - fixed <= 255)
            out.push_back({*count, e.id,
                           static_cast<std::uint8_t>(e.leaf.size() - fixed),
                           e.regular});
    }
}

// How a look knew that no writer holds the file open.
enum class ClosedBy {
    Unknown,  // it cannot tell (a share, or no lease may be asked for)
    Lease,    // a read lease was granted (Linux)
    ShareMode // an open that refuses writers was granted (Windows)
};

// An entry's attributes as the file system has them now (a client's cached
// copy is refreshed first where the platform can ask for that).
struct Attributes {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtimeNs = 0;
    std::int64_t changeNs = 0; // status change: a rename or link sets it
    std::uint64_t links = 1;   // names of the file (sshfs always says 1)
};

// What one look at a file under a task name found.
struct Look {
    enum class Kind {
        Gone,       // no entry under the name (any more)
        Symlink,    // a symbolic link or other reparse point: never followed
        NotRegular, // a FIFO, device, socket or directory: never opened
        TooLarge,   // a regular file larger than the limit: not read
        Writing,    // its writer still holds it open (the platform knows)
        Seen,       // a regular file within the limit, not read (statOnly)
        Content,    // read whole: `content`
        Failed      // could not be opened or read: `error`
    };
    Kind kind = Kind::Gone;
    // Device, inode and change time (or the platform's like), so that a file
    // written again under the same name counts as a new one; its length and
    // modification time (wall-clock nanoseconds). `links` is not asked.
    Attributes attributes;
    // True when the platform knows for sure that no writer holds the file
    // open (a lease granted, an exclusive open granted); false when it cannot
    // tell (a share), and then only time shows that the writer is done.
    bool closedKnown = false;
    // How it knows, when it does.
    ClosedBy closedBy = ClosedBy::Unknown;
    std::string content;
    // For TooLarge: the limit the file is over (LookOptions::maxSize).
    std::int64_t maxSize = 0;
    // For Failed, and for Gone when the name had no entry: what was
    // attempted and the system's reason ("cannot open: ..."), without the
    // path (the report of the file names it).
    std::string error;
    // The file, still open, where the platform keeps it (Linux, for
    // Content): while it is held, its inode number cannot be given to a new
    // file, so that identity() tells it apart from one. Closed when the
    // look, or whoever the look's holder is moved to, goes.
    HeldFile held;
};

// How to look at a file.
struct LookOptions {
    // A regular file larger than this is TooLarge, not read.
    std::int64_t maxSize = static_cast<std::int64_t>(kDefaultMaxSize);
    // Ask whether a writer still holds the file open. On Linux a read lease
    // is taken (false: none is, and closedKnown stays false). On Windows the
    // file is opened without sharing writing, so that a writer's open makes
    // it Writing (false: writing is shared, and a file that a writer still
    // has open is read as it is, closedKnown false).
    bool exact = false;
    // The listing said it is a regular file, and the entry is not looked at
    // before it is opened (without it, a FIFO, device or link is never
    // opened at all; the opened file is checked in any case).
    bool listedRegular = false;
    // Only the entry's attributes, not its content: a first sight on a
    // share, which the next look (that reads) is compared with. As a client
    // has them (from its listing, say): a stale length only makes the next
    // look see a change. A platform may read the file anyway.
    bool statOnly = false;
    // The file's length as a share's client has it, not asked of the server
    // again: where it was just learnt (a file just linked or renamed).
    bool cachedLength = false;
};

// An entry that an event named: folder i of watch(), and the leaf.
struct Changed {
    std::size_t folder = 0;
    std::string leaf;
};

// Whether two readings of device and inode (or volume serial and file
// index) name one entry. A device of 0 is not known: a Windows volume may
// have no serial number, and Wine reads 0 when its mount manager does not
// answer in time; then the numbers alone decide.
inline bool SameDevice(std::uint64_t a, std::uint64_t b) {
    return a == 0 || b == 0 || a == b;
}
inline bool SameIdentity(std::uint64_t deviceA, std::uint64_t inodeA,
                         std::uint64_t deviceB, std::uint64_t inodeB) {
    return inodeA == inodeB && SameDevice(deviceA, deviceB);
}

// Which entries a listing gives.
enum class Listing { Tasks, All };

// What came of a move, a removal or a folder's removal.
enum class FileResult {
    Done,   // moved (the target name was free), or removed
    Gone,   // the source is not there: another consumer took it
    Exists, // the target name is taken (a folder's removal: it is not
            // empty); nothing was changed
    Failed  // any other failure: `error`
};

class FolderSystem {
  public:
    virtual ~FolderSystem() = default;

    // True when the folder is on a share, where another machine's writer is
    // invisible and files are judged by their settling.
    virtual bool isShare(const std::string &folder) = 0;

    // The entries of the folder under task names, or `All` of them (for the
    // folders of tasks in progress and their owners); false (with `error`)
    // when it cannot be read.
    virtual bool list(const std::string &folder, std::vector<ListedEntry> &out,
                      std::string &error, Listing which = Listing::Tasks) = 0;

    // The entries of the folder under task names, as list() gives them but
    // each name as its count and digits (those that are no task name, by
    // the core's rule, left out). Given a `piece`, a listing may hand it the
    // entries read so far, some thousands at a time and moved out of `out`,
    // while it reads on (on its own thread), so that they can be used
    // meanwhile; what it has not handed on is in `out` at the end.
    using TaskPiece = std::function<void(std::vector<ListedTask> &)>;
    virtual bool listTasks(const std::string &folder, std::vector<ListedTask> &out,
                           std::string &error, const TaskPiece &piece) {
        (void)piece;
        std::vector<ListedEntry> entries;
        if (!list(folder, entries, error)) return false;
        AppendListedTasks(entries, out);
        return true;
    }

    // Looks at `path` without following a link, without blocking on a FIFO
    // or device, and reads it only if it is a regular file of at most
    // `options.maxSize` bytes; a file that grows while it is read is still
    // read no further than that.
    virtual Look look(const std::string &path, const LookOptions &options) = 0;
    // True when an exact look tells a writer's open apart on a share too
    // (Windows: the share enforces the sharing mode for every machine's
    // writer); false where it can on local folders only (a POSIX lease).
    virtual bool exactOnShares() { return false; }

    // Moves `from` to `to`, never replacing an entry at `to`: one rename, or,
    // where the file system refuses a rename that does not replace (sshfs,
    // GlusterFS's FUSE client, NFS: movesByLink()), a link to `to` and then
    // the removal of `from`. A link straight from a folder where writers
    // make new files under old names may remove such a file, when two
    // consumers both linked the one before it: move it to a name of one's
    // own with renameOwn() first (ClaimInto does).
    virtual FileResult moveNoReplace(const std::string &from, const std::string &to,
                                     std::string &error) = 0;
    // Renames `from` to `to`, a name that only this process uses (an entry
    // there would be replaced): one rename on every file system.
    virtual FileResult renameOwn(const std::string &from, const std::string &to,
                                 std::string &error) = 0;
    // True when moveNoReplace() moves by a link and a removal on the
    // folder's file system. Asked once per file system, by a rename of a
    // file of its own in the folder, then remembered.
    virtual bool movesByLink(const std::string &) { return false; }
    // True when device and inode tell files apart on the folder's file
    // system under any of their names; false where the client numbers names
    // rather than files (sshfs: a link's two names differ, a file renamed to
    // a name keeps the number the name had), and a claimed file is told
    // from another by its content. Asked and remembered with movesByLink().
    virtual bool identityHolds(const std::string &) { return true; }
    // The entry's attributes, not following a link; false when there is none.
    virtual bool attributes(const std::string &path, Attributes &out) = 0;
    // The device and inode (or volume and file index) of the entry itself,
    // not following a link; false when there is none.
    virtual bool identity(const std::string &path, std::uint64_t &device,
                          std::uint64_t &inode) = 0;
    // True when there is an entry at `path` (not following a link).
    bool exists(const std::string &path) {
        std::uint64_t device = 0, inode = 0;
        return identity(path, device, inode);
    }
    // Removes `path`; Gone when another consumer removed it first.
    virtual FileResult remove(const std::string &path, std::string &error) = 0;
    // Creates the folder if it is missing; false (with `error`) on failure,
    // or when something that is not a folder has the name.
    virtual bool makeFolder(const std::string &path, std::string &error) = 0;
    // Tries what a claim does, without a task: a file of this process's own,
    // made in folder `from`, renamed into folder `to` and removed. False with
    // `error` saying why claims would fail (`to` on another file system or
    // mount, no permission to write; it names the file of its own, not the
    // folders). Where it cannot be tried, it is taken to work.
    virtual bool testMove(const std::string &from, const std::string &to,
                          std::string &error) {
        (void)from, (void)to, (void)error;
        return true;
    }

    // Makes `content` the whole of the file at `path` in one step: written
    // beside it first, then renamed over what was there, so that a reader
    // sees the old content or the new, never a part. `error` names the file
    // beside it (`path`.new), and so the file too.
    virtual bool writeFile(const std::string &path, const std::string &content,
                           std::string &error) = 0;
    // Removes an empty folder; Gone when it is not there, Exists when it is
    // not empty.
    virtual FileResult removeFolder(const std::string &path, std::string &error) = 0;

    // Starts watching those of the folders that are local; `folders[i]` is
    // folder i in what wait() reports. From here on a stop ends the wait
    // and is noted (os/stop_signal.hpp) instead of ending the process. A watched
    // folder made again under its name is watched again once list() has
    // read it (where the platform's watch follows the folder itself).
    virtual void watch(const std::vector<std::string> &folders,
                       const std::vector<bool> &local) = 0;
    // Blocks until a watched folder may have changed or `timeoutMs` passed,
    // and appends the entries whose writer closed them or that were moved in
    // (and, where watching begins in steps, those made in the meantime).
    // Returns false when events were lost, and the caller rescans.
    virtual bool wait(std::int64_t timeoutMs, std::vector<Changed> &changed) = 0;
    // Ends the wait in progress, or the next one, at once. Safe from any
    // thread: a command that ends, or a worker that finished a file, wakes
    // the loop that waits for folders.
    virtual void wake() = 0;

    // How it tells that a writer closed a file in `folder`, for people:
    // "lease", "share modes", ...; empty where only settling tells.
    virtual std::string closeRule(const std::string &folder) {
        return isShare(folder) && !exactOnShares() ? std::string() : "closed";
    }

    // A steady clock in milliseconds, and the wall clock in nanoseconds;
    // both safe from any thread.
    virtual std::int64_t steadyMs() = 0;
    virtual std::int64_t wallNs() = 0;

    // The platform's separator between a folder and a leaf.
    virtual std::string join(const std::string &folder, const std::string &leaf) = 0;
};

// Makes the folder at `path` as a caller would say it: false with `error`
// "cannot create PATH: REASON".
inline bool MakeFolderSaid(FolderSystem &system, const std::string &path,
                           std::string &error) {
    if (system.makeFolder(path, error)) return true;
    error = "cannot create " + path + ": " + error;
    return false;
}

std::unique_ptr<FolderSystem> MakeFolderSystem(bool forceShare);

} // namespace taskdrop::tool
