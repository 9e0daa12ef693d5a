// The scan of a consumer's folders: a listing of every folder, read on a
// thread of its own while the consumer goes on (a large folder on a share
// takes many round trips), merged into the file table: new names noted (due
// now), vanished ones forgotten, and a folder that cannot be read said once,
// and taken up again when it can. Between scans, events name the files to
// look at again. A local folder listed from the consumer's thread is read
// beside it and merged as it is read, so that its merge ends soon after
// its listing does.
#pragma once

#include "os/folder_system.hpp"
#include "task/report.hpp"
#include "watch/file_table.hpp"
#include "watch/folder_reach.hpp"
#include "watch/watched_folders.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace taskdrop::tool {

class WorkerPool; // worker_pool.hpp

class FolderScan {
  public:
    // Given each file that a first sight finds is no task.
    using NoTask = std::function<void(const TaskReport &)>;

    // Scans `folders` into `table` every `intervalMs`, telling `reach` of
    // folders lost and back.
    FolderScan(FolderSystem &system, const WatchedFolders &folders, FileTable &table,
               FolderReach reach, std::int64_t intervalMs);
    ~FolderScan();

    // From now on listings are read on a thread of their own.
    void listOnThread();
    // Events were lost: the next scan comes at once, and looks at every
    // file of the local folders again.
    void eventsLost() { eventsLost_ = true; }
    // Begins a listing when one is due and none is being read.
    void beginIfDue();
    // Begins a listing now: on its thread, or read here where there is none.
    // `rescanLocal`: its merge looks at every file of the local folders.
    void begin(bool rescanLocal);
    // True when the listing begun has been read, and is to be merged.
    bool listed() const;
    // True while a listing is begun and not merged.
    bool reading() const { return listing_ != nullptr; }
    // Merges the listing read into the table; false with `error` when no
    // folder could be read. `noTask` is given the files that their first
    // sight shows are no task.
    bool merge(const NoTask &noTask, std::string &error);
    // Notes the files that events named: looked at again, at once or (a
    // look at them in flight) once that is done.
    void noteChanged(const std::vector<Changed> &changed);
    // Forgets the file (not busy); a listing being read may still show it,
    // and is not believed about it.
    void forget(KnownFile &file);
    // When the next listing is due; never while one is being read.
    std::int64_t nextScanMs() const;

  private:
    struct Listing {
        std::vector<std::vector<ListedTask>> entries; // by folder
        std::vector<std::string> errors;              // by folder: why not read
        // By folder: merged into the table as it was read (its entries are
        // not kept).
        std::vector<bool> merged;
        // The first sights of names new since the last listing, taken at
        // once (on a share the client has their attributes from the listing
        // only for a moment), by folder and name, and when.
        std::vector<std::map<TaskKey, Look>> seen;
        LookTime seenAt;
        std::atomic<bool> done{false};
    };
    // Lists every folder now; with `here` (on the consumer's thread), a
    // folder that does not settle is read on the reader's thread and merged
    // here as it is read, so that its merge ends soon after its listing.
    void list(Listing &listing, bool here);
    // Reads folder `f` on the reader's thread and merges what it reads,
    // piece by piece; false with `error` when the folder cannot be read.
    bool readMerging(std::size_t f, Listing &listing, std::string &error);
    // Notes one entry of folder `f`'s listing in the table.
    void mergeEntry(std::size_t f, const ListedTask &e, const Listing &listing,
                    const NoTask &noTask);
    // Applies what a first sight found (taken by the lister).
    void firstSight(KnownFile &file, const Look &look, const LookTime &when,
                    const NoTask &noTask);

    FolderSystem *system_;
    const WatchedFolders *folders_;
    FileTable *table_;
    FolderReach reach_;
    std::int64_t intervalMs_;
    std::int64_t nextScanMs_ = 0;
    bool eventsLost_ = false;
    bool rescanLocal_ = false; // the listing being read: see begin()
    // Per folder: lost until it can be read again.
    std::vector<bool> lost_;
    // Which scan listed each file last (files a scan does not list are
    // forgotten).
    std::uint32_t scans_ = 0;
    // Files forgotten while a listing was read: it may still show them.
    std::set<std::pair<std::size_t, TaskKey>> forgotten_;
    // The names the last listing found, by folder (the lister's own).
    std::vector<std::set<TaskKey>> listedBefore_;
    // The listing being read, and the thread that reads it (last: joined
    // first).
    std::unique_ptr<Listing> listing_;
    std::unique_ptr<WorkerPool> lister_;
    // Reads the folders merged as they are read (made when first needed).
    std::unique_ptr<WorkerPool> reader_;
};

} // namespace taskdrop::tool
