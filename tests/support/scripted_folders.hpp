// Folders and clocks in memory for the consumer: files with their content,
// identity and writer, moves that another process may race, and a clock
// that moves only when the test says.
#pragma once

#include "folder_system.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

using taskdrop::tool::Changed;
using taskdrop::tool::ListedEntry;
using taskdrop::tool::Look;
using taskdrop::tool::LookOptions;
using taskdrop::tool::MoveResult;

class ScriptedFolders final : public taskdrop::tool::FolderSystem {
  public:
    struct File {
        std::string content;
        std::uint64_t inode = 0;
        bool writing = false; // its writer holds it open
        Look::Kind kind = Look::Kind::Content;
        std::int64_t mtimeNs = 0;
    };
    std::map<std::string, File> files; // by path "folder/leaf"
    std::map<std::string, bool> folders{{"in", false}, {"out", false}};
    // Folders whose listing fails, as one that was deleted.
    std::set<std::string> unreadable;
    // Folders deleted: nothing is moved into them, they have no identity,
    // until they are made again.
    std::set<std::string> deleted;
    bool removeFails = false; // every remove fails, as without permission
    bool share = false;
    std::int64_t now = 1000;
    std::uint64_t nextInode = 1;
    // Runs before each rename, as another process would between a read and
    // the rename.
    std::function<void(const std::string &from)> beforeMove;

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
        if (unreadable.count(folder)) {
            error = "No such file or directory";
            return false;
        }
        if (which == taskdrop::tool::Listing::All) return listAll(folder, out, error);
        for (const auto &[path, f] : files)
            if (path.rfind(folder + "/", 0) == 0 &&
                path.find('/', folder.size() + 1) == std::string::npos)
                out.push_back({path.substr(folder.size() + 1), f.inode});
        return true;
    }
    Look look(const std::string &path, const LookOptions &options) override {
        Look l;
        const auto it = files.find(path);
        if (it == files.end()) return l;
        const File &f = it->second;
        l.inode = f.inode;
        l.mtimeNs = f.mtimeNs;
        l.changeNs = f.mtimeNs;
        l.size = static_cast<std::int64_t>(f.content.size());
        if (f.kind != Look::Kind::Content) {
            l.kind = f.kind;
            return l;
        }
        if (options.exact && f.writing) {
            l.kind = Look::Kind::Writing;
            return l;
        }
        if (l.size > options.maxSize) {
            l.kind = Look::Kind::TooLarge;
            return l;
        }
        l.closedKnown = options.exact;
        l.kind = Look::Kind::Content;
        l.content = f.content;
        return l;
    }
    MoveResult moveNoReplace(const std::string &from, const std::string &to,
                             std::string &) override {
        if (beforeMove) beforeMove(from);
        if (!files.count(from)) return MoveResult::Gone;
        // Into a folder that is not there: as the system says, "no entry".
        if (deleted.count(to.substr(0, to.rfind('/')))) return MoveResult::Gone;
        if (files.count(to)) return MoveResult::Exists;
        files[to] = files[from];
        files.erase(from);
        return MoveResult::Moved;
    }
    bool identity(const std::string &path, std::uint64_t &device,
                  std::uint64_t &inode) override {
        if (deleted.count(path)) return false;
        const auto folder = folders.find(path);
        if (folder != folders.end()) {
            device = 0;
            inode = std::hash<std::string>()(path);
            return true;
        }
        const auto it = files.find(path);
        if (it == files.end()) return false;
        device = 0;
        inode = it->second.inode;
        return true;
    }
    bool stopRequested() override { return false; }
    MoveResult remove(const std::string &path, std::string &error) override {
        if (removeFails) {
            error = "Operation not permitted";
            return MoveResult::Failed;
        }
        return files.erase(path) ? MoveResult::Moved : MoveResult::Gone;
    }
    bool makeFolder(const std::string &path, std::string &) override {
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
                   std::string &) override {
        put(path, content);
        return true;
    }
    MoveResult removeFolder(const std::string &path, std::string &) override {
        for (const auto &[file, f] : files)
            if (file.rfind(path + "/", 0) == 0) return MoveResult::Exists;
        return folders.erase(path) ? MoveResult::Moved : MoveResult::Gone;
    }
    void watch(const std::vector<std::string> &, const std::vector<bool> &) override {}
    bool wait(std::int64_t, std::vector<Changed> &) override { return true; }
    void wake() override {}
    std::int64_t steadyMs() override { return now; }
    std::int64_t wallNs() override { return now * 1000000; }
    std::string join(const std::string &folder, const std::string &leaf) override {
        return folder + "/" + leaf;
    }
};

} // namespace testsupport
