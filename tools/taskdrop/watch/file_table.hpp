// The task files a consumer knows of, from listings and events: a listing
// adds new names and forgets those gone, and each file is looked at when it
// falls due, the lowest count first among those due, so that a large folder
// on a share is not read again at every scan. What it keeps grows with the
// names alone (no contents, no open files).
#pragma once

#include "task/readiness.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace taskdrop::tool {

class FileTable;

// One name of a watched folder and what the looks at it have seen.
struct KnownFile {
    std::size_t folder = 0;
    std::int64_t count = 0;
    FileHistory history;
    bool listedRegular = false; // the listing says it is a regular file
    bool busy = false;          // being looked at: a worker has its copy
    bool onRescan = false;      // looked at again at every rescan as well
    bool lookAgain = false;     // an event named it while it was busy
    std::uint64_t listedBy = 0; // the last scan that listed it

    const std::string &leaf() const { return *leaf_; }
    std::int64_t dueMs() const { return dueMs_; }
    bool inProgress() const { return inProgress_; }

  private:
    friend class FileTable;
    enum class Queue { None, Later, Due, First };
    const std::string *leaf_ = nullptr;
    std::int64_t dueMs_ = 0;
    Queue queue_ = Queue::None;
    bool inProgress_ = false;
};

class FileTable {
  public:
    // Not due by time: looked at when an event or a rescan asks.
    static constexpr std::int64_t kNotDue = std::numeric_limits<std::int64_t>::max();

    explicit FileTable(std::size_t folders) : files_(folders) {}
    FileTable(FileTable &&) noexcept = default;
    FileTable(const FileTable &) = delete;
    FileTable &operator=(const FileTable &) = delete;

    // The file known under the name, made if it is new (`fresh`; not due).
    KnownFile &note(std::size_t folder, const std::string &leaf, std::int64_t count,
                    bool &fresh);
    KnownFile *find(std::size_t folder, const std::string &leaf);
    // Forgets the file (one not busy).
    void forget(KnownFile &file);
    // Looked at from `dueMs` on (kNotDue: when asked); `inProgress` says
    // that it is being written or settles, which `--once` waits for.
    void schedule(KnownFile &file, std::int64_t dueMs, bool inProgress);
    // Looked at before any file that is due: a first sight, which starts a
    // file's settle time and should not wait for the claims of others.
    void scheduleFirst(KnownFile &file);
    // The file to look at next: a first sight, else the file due by `nowMs`
    // with the lowest count (then folder, then name); taken out of the
    // queues and marked busy. nullptr when none is.
    KnownFile *takeDue(std::int64_t nowMs);
    // When the next file falls due; kNotDue when none will.
    std::int64_t nextDueMs() const;
    // How many files are being written or settle.
    std::size_t inProgress() const { return inProgress_; }
    std::size_t size() const { return size_; }

    // Calls `f` for every file of the folder (it may schedule, not forget).
    void forEach(std::size_t folder, const std::function<void(KnownFile &)> &f);
    // Forgets the folder's files that are not busy and that `gone` names.
    void forgetIf(std::size_t folder,
                  const std::function<bool(const KnownFile &)> &gone);

  private:
    struct ByCount {
        bool operator()(const KnownFile *a, const KnownFile *b) const;
    };
    void unqueue(KnownFile &file);

    std::vector<std::map<std::string, KnownFile>> files_;
    std::set<std::pair<std::int64_t, KnownFile *>> later_; // by due time
    std::set<KnownFile *, ByCount> due_;                   // due now
    std::set<KnownFile *, ByCount> first_;                 // first sights
    std::size_t size_ = 0, inProgress_ = 0;
};

} // namespace taskdrop::tool
