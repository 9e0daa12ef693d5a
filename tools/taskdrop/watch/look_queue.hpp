// The order of a consumer's looks across its workers. The looks at the
// files of shares run on a pool of workers (worker_pool.hpp), several at
// once, for each waits for round trips; so may those at local files, whose
// system calls then overlap on several processors; the others run on the
// consumer's own thread. Looks are begun in the order the file table gives the files
// due (count order among those due together), and what each found is applied in the
// order begun, each as soon as it and those before it are done.
#pragma once

#include "os/folder_system.hpp"
#include "watch/file_table.hpp"
#include "watch/taker.hpp"
#include "watch/watched_folders.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace taskdrop::tool {

class WorkerPool; // worker_pool.hpp

class LookQueue {
  public:
    // Whom the looks are for (the consumer), asked and told on its thread.
    class Client {
      public:
        // How many looks may be in flight now; 0: none may begin.
        virtual std::size_t room() = 0;
        // What a look at `file` found, applied in the order begun.
        virtual void apply(KnownFile &file, LookOutcome &outcome) = 0;
        // After each look applied, and each begun on this thread.
        virtual void tick() = 0;

      protected:
        ~Client() = default;
    };

    // The files come from `table`, and `taker` works on each.
    LookQueue(FolderSystem &system, const WatchedFolders &folders, FileTable &table,
              const Taker &taker);
    ~LookQueue();

    // From now on the files of shares are looked at on `threads` workers,
    // and with `local` those of local folders too.
    void startWorkers(std::size_t threads, bool local);
    bool hasWorkers() const { return pool_ != nullptr; }

    // Begins the looks at the files due now, as far as the client's room
    // and the workers take them; those on this thread are done at once, and
    // applied at once unless looks begun before them are still in flight.
    void dispatch(Client &client);
    // Applies the looks done, in the order begun; with `all`, waits for
    // every one in flight. False with `error` when a claim failed (the
    // first of them).
    bool collect(bool all, Client &client, std::string &error);
    // True when the first look in flight is at a local file on a worker:
    // done in moments, so that it is worth waiting for (waitFront) rather
    // than for the folders.
    bool localFront() const;
    // Waits until the first look in flight is done, or until `untilMs`.
    void waitFront(std::int64_t untilMs);
    // Whether the consumer waits for its folders now: a look done then
    // wakes it (FolderSystem::wake), and only then. False on return when a
    // look is done already, and the consumer should not wait.
    bool sleep();
    void awake() { sleeping_ = false; }
    // Looks begun and not yet applied.
    std::size_t inFlight() const { return flights_.size(); }
    // True when no further look can begin now, with `room` for that many:
    // every worker busy, or no room for one more.
    bool full(std::size_t room) const;

  private:
    // A look begun and not yet applied.
    struct Flight {
        KnownFile *file = nullptr;
        LookRequest request;
        LookOutcome outcome;
        bool done = false; // guarded by mutex_
    };
    bool pooled(std::size_t folder) const;
    bool anyDone() const;
    std::size_t limit() const;
    // Bytes of the readings of looks done and not yet applied.
    std::int64_t heldBytes() const;
    void land(Flight &flight, LookOutcome &&outcome);

    FolderSystem *system_;
    const WatchedFolders *folders_;
    FileTable *table_;
    const Taker *taker_;
    std::deque<std::unique_ptr<Flight>> flights_;
    mutable std::mutex mutex_;
    std::condition_variable landed_;
    unsigned long long begun_ = 0; // looks begun: each one's number
    bool local_ = false;           // local files are looked at on workers
    std::atomic<bool> sleeping_{false};
    std::unique_ptr<WorkerPool> pool_; // last: joined first
};

} // namespace taskdrop::tool
