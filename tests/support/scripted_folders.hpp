// Folders and clocks in memory for the consumer: files with their content,
// identity and writer, moves that another process may race, and a clock
// that moves only when the test says. Safe for a consumer's workers: each
// call holds one lock (the test's own reads and writes go between passes).
#pragma once

#include "os/folder_system.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A whole task line whose Field1 is `id` (one reading), for files put here.
inline std::string Line(int id) {
    return std::to_string(id) + ";a;b;0.50000;0.00000;0.00000;0.000;0;z\r\n";
}

using taskdrop::tool::Attributes;
using taskdrop::tool::Changed;
using taskdrop::tool::FileResult;
using taskdrop::tool::ListedEntry;
using taskdrop::tool::Look;
using taskdrop::tool::LookOptions;

class ScriptedFolders final : public taskdrop::tool::FolderSystem {
  public:
    struct File {
        std::string content;
        std::uint64_t inode = 0;
        bool writing = false; // its writer holds it open
        Look::Kind kind = Look::Kind::Content;
        std::int64_t mtimeNs = 0;
        std::uint64_t links = 1;
    };
    std::map<std::string, File> files; // by path "folder/leaf"
    std::map<std::string, bool> folders{{"in", false}, {"out", false}};
    // Folders whose listing fails, as one that was deleted.
    std::set<std::string> unreadable;
    // Folders deleted: nothing is moved into them, they have no identity,
    // until they are made again.
    std::set<std::string> deleted;
    bool removeFails = false;      // every remove fails, as without permission
    bool writeFails = false;       // every file written fails, as a read-only one
    std::uint64_t deviceOfAll = 0; // every entry's device (0: not known)
    bool listsIds = true;          // false: as on Windows, a listing gives no file ids
    bool share = false;
    std::atomic<std::int64_t> now{1000}; // read by the consumers' workers too
    // The wall clock's step away from the steady clock (set, as an
    // administrator or NTP steps it).
    std::int64_t wallStepNs = 0;
    std::uint64_t nextInode = 1;
    // Runs before each rename, as another process would between a read and
    // the rename.
    std::function<void(const std::string &from)> beforeMove;
    // Runs before each look (a slow or stuck system call moves the clock).
    std::function<void(const std::string &path)> beforeLook;
    // Runs at each wait, once the clock has moved by its timeout.
    std::function<void()> onWait;
    // A stop asked (the consumers' stopRequested); set from a share's
    // listing thread as well.
    std::atomic<bool> stop{false};
    // As sshfs and GlusterFS: no rename that refuses to replace, so that
    // moveNoReplace links and then unlinks.
    bool byLink = false;
    // As sshfs: inode numbers name paths, not files.
    bool numbersNames = false;
    // Each move's steps, "rename FROM TO", "link FROM TO", "remove PATH".
    std::vector<std::string> steps;
    // Looks at each path, and how many of them only took the attributes.
    std::map<std::string, int> looks, statOnlyLooks;
    // How long each look takes, outside the lock, as a round trip would.
    std::chrono::microseconds lookTakes{0};
    // With `listPiece`, a listing of task names asked for in pieces hands on
    // that many entries at a time, from the last path to the first (a
    // listing's order is none in particular), and runs `betweenPieces`
    // after each (given how many were handed on), as writers and other
    // consumers do while a large folder is read: names added ahead of the
    // listing are listed, names removed ahead of it are not.
    std::size_t listPiece = 0;
    std::function<void(std::size_t pieces)> betweenPieces;

    void put(const std::string &path, std::string content, bool writing = false) {
        File f;
        f.content = std::move(content);
        f.inode = nextInode++;
        f.writing = writing;
        f.mtimeNs = wallNs();
        files[path] = f;
    }

    bool isShare(const std::string &) override { return share; }
    bool list(const std::string &folder, std::vector<ListedEntry> &out,
              std::string &error,
              taskdrop::tool::Listing which = taskdrop::tool::Listing::Tasks) override {
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (unreadable.count(folder)) {
            error = "No such file or directory";
            return false;
        }
        if (which == taskdrop::tool::Listing::All) return listAll(folder, out, error);
        for (const auto &[path, f] : files)
            if (path.rfind(folder + "/", 0) == 0 &&
                path.find('/', folder.size() + 1) == std::string::npos)
                out.push_back({path.substr(folder.size() + 1), listsIds ? f.inode : 0});
        return true;
    }
    bool listTasks(const std::string &folder,
                   std::vector<taskdrop::tool::ListedTask> &out, std::string &error,
                   const TaskPiece &piece) override {
        if (listPiece == 0 || !piece)
            return FolderSystem::listTasks(folder, out, error, piece);
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (unreadable.count(folder)) {
            error = "No such file or directory";
            return false;
        }
        std::vector<ListedEntry> read;
        std::size_t pieces = 0;
        // Each step goes on below the last path listed: the map may change
        // between pieces.
        auto next = files.end();
        std::string last;
        while (next != files.begin()) {
            const std::string path = std::prev(next)->first;
            const File &f = std::prev(next)->second;
            last = path;
            if (path.rfind(folder + "/", 0) == 0 &&
                path.find('/', folder.size() + 1) == std::string::npos)
                read.push_back(
                    {path.substr(folder.size() + 1), listsIds ? f.inode : 0});
            if (read.size() == listPiece) {
                taskdrop::tool::AppendListedTasks(read, out);
                read.clear();
                piece(out);
                out.clear();
                if (betweenPieces) betweenPieces(++pieces);
            }
            next = files.lower_bound(last);
        }
        taskdrop::tool::AppendListedTasks(read, out);
        return true;
    }
    Look look(const std::string &path, const LookOptions &options) override {
        if (beforeLook) beforeLook(path);
        std::this_thread::sleep_for(lookTakes);
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        ++looks[path];
        if (options.statOnly) ++statOnlyLooks[path];
        Look l;
        const auto it = files.find(path);
        if (it == files.end()) return l;
        const File &f = it->second;
        l.attributes.device = deviceOfAll;
        l.attributes.inode = inodeOf(path, f);
        l.attributes.mtimeNs = f.mtimeNs;
        l.attributes.changeNs = f.mtimeNs;
        l.attributes.size = static_cast<std::int64_t>(f.content.size());
        l.maxSize = options.maxSize;
        if (f.kind != Look::Kind::Content) {
            l.kind = f.kind;
            return l;
        }
        if (options.exact && f.writing) {
            l.kind = Look::Kind::Writing;
            return l;
        }
        if (l.attributes.size > options.maxSize) {
            l.kind = Look::Kind::TooLarge;
            return l;
        }
        if (options.statOnly) {
            l.kind = Look::Kind::Seen;
            return l;
        }
        l.closedKnown = options.exact;
        if (options.exact) l.closedBy = taskdrop::tool::ClosedBy::Lease;
        l.kind = Look::Kind::Content;
        l.content = f.content;
        return l;
    }
    FileResult moveNoReplace(const std::string &from, const std::string &to,
                             std::string &) override {
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (beforeMove) beforeMove(from);
        if (!files.count(from)) return FileResult::Gone;
        // Into a folder that is not there: as the system says, "no entry".
        if (deleted.count(to.substr(0, to.rfind('/')))) return FileResult::Gone;
        if (files.count(to)) return FileResult::Exists;
        if (byLink) {
            steps.push_back("link " + from + " " + to);
            steps.push_back("remove " + from);
        } else {
            steps.push_back("rename " + from + " " + to);
        }
        files[to] = files[from];
        files.erase(from);
        return FileResult::Done;
    }
    FileResult renameOwn(const std::string &from, const std::string &to,
                         std::string &) override {
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (beforeMove) beforeMove(from);
        if (!files.count(from)) return FileResult::Gone;
        steps.push_back("rename " + from + " " + to);
        files[to] = files[from];
        files.erase(from);
        return FileResult::Done;
    }
    bool movesByLink(const std::string &) override { return byLink; }
    bool identityHolds(const std::string &) override { return !numbersNames; }
    bool identity(const std::string &path, std::uint64_t &device,
                  std::uint64_t &inode) override {
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        if (deleted.count(path)) return false;
        device = deviceOfAll;
        const auto it = files.find(path);
        if (it != files.end()) {
            inode = inodeOf(path, it->second);
            return true;
        }
        // A folder exists once made, or while it holds a file.
        inode = std::hash<std::string>()(path);
        if (folders.count(path)) return true;
        const auto below = files.lower_bound(path + "/");
        return below != files.end() && below->first.rfind(path + "/", 0) == 0;
    }
    bool attributes(const std::string &path, Attributes &out) override {
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        const auto it = files.find(path);
        if (it == files.end()) return false;
        out.device = deviceOfAll;
        out.inode = inodeOf(path, it->second);
        out.size = static_cast<std::int64_t>(it->second.content.size());
        out.mtimeNs = out.changeNs = it->second.mtimeNs;
        out.links = it->second.links;
        return true;
    }
    FileResult remove(const std::string &path, std::string &error) override {
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        steps.push_back("remove " + path);
        if (removeFails) {
            error = "Operation not permitted";
            return FileResult::Failed;
        }
        return files.erase(path) ? FileResult::Done : FileResult::Gone;
    }
    bool makeFolder(const std::string &path, std::string &) override {
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        folders[path] = true;
        deleted.erase(path);
        return true;
    }
    // Every entry, its subfolders' names included.
    bool listAll(const std::string &folder, std::vector<ListedEntry> &out,
                 std::string &) {
        std::set<std::string> below;
        for (const auto &[path, f] : files)
            if (path.rfind(folder + "/", 0) == 0) {
                const std::string rest = path.substr(folder.size() + 1);
                const std::size_t slash = rest.find('/');
                if (slash == std::string::npos)
                    out.push_back({rest, f.inode, true});
                else
                    below.insert(rest.substr(0, slash));
            }
        for (const auto &[path, made] : folders)
            if (path.rfind(folder + "/", 0) == 0 &&
                path.find('/', folder.size() + 1) == std::string::npos)
                below.insert(path.substr(folder.size() + 1));
        for (const auto &leaf : below)
            out.push_back({leaf, 0, false, true});
        return true;
    }
    bool writeFile(const std::string &path, const std::string &content,
                   std::string &error) override {
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        // Into a folder that is not there, or where nothing may be written.
        const std::string folder = path.substr(0, path.rfind('/'));
        if (writeFails || deleted.count(folder)) {
            error = writeFails ? "Read-only file system" : "No such file or directory";
            return false;
        }
        put(path, content);
        return true;
    }
    FileResult removeFolder(const std::string &path, std::string &) override {
        const std::lock_guard<std::recursive_mutex> guard(mutex_);
        for (const auto &[file, f] : files)
            if (file.rfind(path + "/", 0) == 0) return FileResult::Exists;
        return folders.erase(path) ? FileResult::Done : FileResult::Gone;
    }
    void watch(const std::vector<std::string> &, const std::vector<bool> &) override {}
    bool wait(std::int64_t timeoutMs, std::vector<Changed> &) override {
        // A wait that only a wake ends (a listing on another thread) moves
        // the clock by a day.
        now += std::min<std::int64_t>(timeoutMs, 86400000);
        if (onWait) onWait();
        return true;
    }
    void wake() override {}
    std::int64_t steadyMs() override { return now; }
    std::int64_t wallNs() override { return now * 1000000 + wallStepNs; }
    std::string join(const std::string &folder, const std::string &leaf) override {
        return folder + "/" + leaf;
    }

  private:
    std::recursive_mutex mutex_;
    // The file's number, or with `numbersNames` one for the path.
    std::uint64_t inodeOf(const std::string &path, const File &f) const {
        return numbersNames ? std::hash<std::string>{}(path) | 1u << 31 : f.inode;
    }
};

} // namespace testsupport
