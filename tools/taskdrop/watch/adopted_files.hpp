// The files a consumer claimed that were not the ones it had read (or had
// changed since): another consumer took the file read and a writer used the
// name again, or a stalled writer went on. They are the consumer's now, and
// each is looked at where it is until it is complete (or a leftover), then
// handed on as the task its name tells, or set aside.
#pragma once

#include "os/folder_system.hpp"
#include "task/readiness.hpp"
#include "task/report.hpp"
#include "watch/taker.hpp"
#include "watch/watched_folders.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace taskdrop::tool {

// What became of an adopted file that is done with.
struct AdoptedEnd {
    enum class Kind {
        Error,     // no task after all, or one whose texts do not decode (set
                   // aside into failed/ when claiming): reported
        Abandoned, // a leftover, set aside when claiming: reported
        Printed,   // a task handed on where it is (deleted first with --delete)
        Taken      // a task, to be handed off where it is
    };
    Kind kind = Kind::Error;
    TaskReport report;
    std::size_t folder = 0;
    std::string leaf;          // its name in the folder it was taken from
    std::string path;          // where it is
    std::int64_t closedNs = 0; // its modification time
};

class AdoptedFiles {
  public:
    // `remove`: tasks that are not handed off are deleted once handed on.
    AdoptedFiles(FolderSystem &system, const WatchedFolders &folders, bool remove)
        : system_(&system), folders_(&folders), remove_(remove) {}

    // The file now at `path`, claimed from `leaf` of the folder, is ours.
    void adopt(const std::string &path, std::size_t folder, const std::string &leaf);
    // True while one of them is still being written (or settling).
    bool inProgress() const;
    // When the next is due (FileTable::kNotDue when none is).
    std::int64_t nextDueMs() const;

    // Looks at those due by now (every one with `all`), on this thread.
    // Each that is done with goes to `ended`, which says whether to go on
    // with the others; `taker` sets aside what is not handed on, and with
    // `handsOff` tasks are handed off rather than handed on here.
    void visit(bool all, bool handsOff, const Taker &taker,
               const std::function<bool(AdoptedEnd &&)> &ended);

  private:
    struct Adopted {
        std::size_t folder = 0;
        std::string leaf;
        FileHistory history;
        std::int64_t dueMs = 0;
        bool inProgress = false;
    };

    FolderSystem *system_;
    const WatchedFolders *folders_;
    bool remove_;
    std::map<std::string, Adopted> adopted_; // by where they are now
};

} // namespace taskdrop::tool
