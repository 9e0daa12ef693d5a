// The task files a consumer knows of, from listings and events: a listing
// adds new names and forgets those gone, and each file is looked at when it
// falls due, the lowest count first among those due, so that a large folder
// on a share is not read again at every scan. What it keeps grows with the
// names alone (no contents, no open files), and little with each: a name is
// kept as its count and its number of digits (the leaf is made again from
// them), in a record of a few dozen bytes, found through an index of slot
// numbers; what the looks saw of a file is kept only once one has.
#pragma once

#include "task/readiness.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace taskdrop::tool {

class FileTable;

// A task name as its count and the number of its digits ("task_" and at
// least 14 digits, then ".dat": more digits are leading zeros).
struct TaskKey {
    std::int64_t count = 0;
    std::uint8_t digits = 0;
    // The key of a leaf; false when it is no task name.
    static bool Of(std::string_view leaf, TaskKey &key);
    std::string leaf() const;
    bool operator==(const TaskKey &o) const {
        return count == o.count && digits == o.digits;
    }
    bool operator<(const TaskKey &o) const {
        return count != o.count ? count < o.count : digits < o.digits;
    }
};

// One name of a watched folder and what the looks at it have seen.
class KnownFile {
  public:
    std::int64_t count = 0;
    std::uint32_t listedBy = 0; // the last scan that listed it
    std::uint16_t folder = 0;
    bool listedRegular = false; // the listing says it is a regular file
    bool busy = false;          // being looked at: a worker has its copy
    bool onRescan = false;      // looked at again at every rescan as well
    bool lookAgain = false;     // an event named it while it was busy

    TaskKey key() const { return {count, digits_}; }
    std::string leaf() const { return key().leaf(); }
    bool inProgress() const { return inProgress_; }
    // What the looks have seen of the file under the name (none yet: only
    // the listing's id).
    FileHistory history() const;
    void setHistory(const FileHistory &history);
    std::uint64_t listedId() const { return history_ ? history_->listedId : listedId_; }
    bool finished() const { return history_ && history_->finished; }

  private:
    friend class FileTable;
    enum class Queue : std::uint8_t { None, Later, Due, First };
    std::uint8_t digits_ = 0;
    Queue queue_ = Queue::None;
    bool inProgress_ = false;
    bool live_ = false; // the slot holds a file
    // Counts the times it was put in a queue by time: the entry of the
    // last one is the one that stands.
    std::uint16_t scheduled_ = 0;
    std::uint64_t listedId_ = 0;           // while there is no history_
    std::unique_ptr<FileHistory> history_; // once a look saw more
};

class FileTable {
  public:
    // Not due by time: looked at when an event or a rescan asks.
    static constexpr std::int64_t kNotDue = std::numeric_limits<std::int64_t>::max();

    // For files of `folders` folders (at most 65536).
    explicit FileTable(std::size_t folders) { (void)folders; }
    FileTable(FileTable &&) noexcept = default;
    FileTable(const FileTable &) = delete;
    FileTable &operator=(const FileTable &) = delete;

    // The file known under the name, made if it is new (`fresh`; not due).
    // References stay valid until the file is forgotten.
    KnownFile &note(std::size_t folder, const TaskKey &key, bool &fresh);
    KnownFile *find(std::size_t folder, const TaskKey &key);
    // Asks the processor for the index's place of the name ahead of a
    // note() or find() of it (names merged by the thousand, each in a
    // place of its own).
    void prefetch(std::size_t folder, const TaskKey &key) const;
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
    std::int64_t nextDueMs();
    // Room for `more` files besides those it has, and for their first
    // sights, made at once (no growth while a large listing is merged).
    void reserve(std::size_t more);
    // True while first sights wait for their look.
    bool firstSightsWaiting() const { return inFirst_ > 0; }
    // How many files are being written or settle.
    std::size_t inProgress() const { return inProgress_; }
    std::size_t size() const { return size_; }

    // Calls `f` for every file of the folder (it may schedule, not forget).
    void forEach(std::size_t folder, const std::function<void(KnownFile &)> &f);
    // Forgets the folder's files that are not busy and that `gone` names.
    void forgetIf(std::size_t folder,
                  const std::function<bool(const KnownFile &)> &gone);

  private:
    // A place in a queue: the file's order (count, folder, then more digits
    // first, as their leaves sort), or its due time. An entry whose file
    // has left the queue since (or whose slot holds another file now) is
    // passed over when it comes up.
    struct Entry {
        std::int64_t first;  // count, or due time
        std::uint32_t order; // folder and digits, or the time it was put in
        std::uint32_t slot;
    };
    struct Before {
        bool operator()(const Entry &a, const Entry &b) const; // a heap's "less"
    };
    using Heap = std::vector<Entry>;

    static std::uint32_t OrderOf(const KnownFile &file);
    KnownFile &at(std::uint32_t slot) { return slots_[slot]; }
    std::uint32_t slotOf(const KnownFile &file) const;
    // The index: open addressing over slot numbers, by folder and key.
    std::size_t hashOf(std::size_t folder, const TaskKey &key) const;
    std::uint32_t *lookUp(std::size_t folder, const TaskKey &key);
    void grow(std::size_t files);
    void unindex(const KnownFile &file);
    void push(Heap &heap, const KnownFile &file, std::uint32_t slot,
              std::int64_t dueMs);
    // The heap's first entry that still stands for a file in `queue`.
    bool valid(const Entry &e, KnownFile::Queue queue);
    void drop(Heap &heap, KnownFile::Queue queue);
    void unqueue(KnownFile &file);

    std::deque<KnownFile> slots_;      // by slot number; never moved
    std::vector<std::uint32_t> free_;  // slots that hold no file
    std::vector<std::uint32_t> index_; // slot + 1, 0 empty; a power of two
    Heap later_, due_, first_;         // by due time; by order; by order
    std::size_t size_ = 0, inProgress_ = 0;
    std::size_t inLater_ = 0, inDue_ = 0, inFirst_ = 0;
};

} // namespace taskdrop::tool
