// This owner's marks in each root: its folder of tasks in progress
// (ROOT/.running/OWNER/), owner.json in it (who it is, owner.hpp), and its
// mark of life, "alive", rewritten with a growing counter every --interval.
// Another consumer takes the owner for dead once the mark has not changed
// for --reclaim-after; so its tasks are surely its own only until half of
// that after the last round of marks began (the lease). Past it, its
// commands end and none starts, until the marks are made again. Each round
// first looks at the mark on disk: one that is not the last written (gone,
// or another) tells that this owner was taken for dead, whatever its clock
// says. A folder that went (.running removed, the claim folder made again)
// is made again, and that is said once.
#pragma once

#include "exec/owner.hpp"
#include "os/folder_system.hpp"
#include "os/machine.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace taskdrop::tool {

// Removes an owner's folder (its owner.json, its marks, its commands'
// records, and the folder) once no task is left in it; the number of tasks
// still in it (then it is kept).
std::size_t RemoveOwnerFolder(FolderSystem &system, const std::string &folder);

class OwnerMarks {
  public:
    // `self` and `version` are what owner.json says; the folder's name is
    // made of `self` and a random number.
    // Told what watch says of it (a folder made again, a mark not its own).
    using Notice = std::function<void(const std::string &text)>;

    OwnerMarks(FolderSystem &system, std::vector<std::string> roots,
               const ProcessIdentity &self, std::string version,
               std::int64_t intervalMs, std::int64_t reclaimAfterMs,
               Notice notice = {});

    // The name of this owner's folder in each root.
    const std::string &name() const { return name_; }
    // Per root, this owner's folder.
    const std::vector<std::string> &folders() const { return folders_; }
    const std::string &folder(std::size_t root) const { return folders_[root]; }

    // Makes each root, its folder of tasks in progress, this owner's folder
    // in it and owner.json (naming `keeperPid`, started at `keeperStart`, the
    // process that ends this owner's commands with it); false with `error`.
    bool makeFolders(std::int64_t keeperPid, std::uint64_t keeperStart,
                     std::string &error);
    // Another keeper: owner.json says so from now on.
    void keeperIs(std::int64_t keeperPid, std::uint64_t keeperStart);
    // A round of marks now; a folder taken for dead and removed meanwhile is
    // made again. False when a mark could not be written (the lease is then
    // not renewed).
    bool mark();
    // A round of marks when one is due by `nowMs`; also when the clock went
    // back since the last (its marks would stop for as long).
    void markIfDue(std::int64_t nowMs) {
        if (nowMs >= nextMarkMs_ || nowMs < lastMarkMs_) mark();
    }
    // True once a round found a mark on disk that this owner had not written
    // (taken for dead by another consumer); asking clears it.
    bool takenForDead() { return std::exchange(takenForDead_, false); }
    // True once a round made a folder again; asking clears it.
    bool madeAgain() { return std::exchange(madeAgain_, false); }
    // When the next round is due (steady clock).
    std::int64_t nextDue() const { return nextMarkMs_; }
    // True while this owner's tasks are surely its own; asked from any
    // thread.
    bool leaseHeld() const { return system_.steadyMs() <= leaseUntilMs_.load(); }
    // Removes this owner's folders that no task is left in.
    // At the end: each of this owner's folders removed where no task is left,
    // and marked `stopped` where some are, so that status does not take the
    // owner for one that died; the number of tasks left.
    std::size_t removeFolders();

  private:
    // Makes the folder of root `r` again (its .running, the owner's folder
    // and owner.json) where the root is there; said once while it works.
    bool makeAgain(std::size_t r, std::string &error);

    FolderSystem &system_;
    std::vector<std::string> roots_;
    Owner owner_;
    std::string name_;
    std::vector<std::string> folders_;
    std::int64_t intervalMs_, reclaimAfterMs_;
    Notice notice_;
    std::uint64_t marks_ = 0; // rounds made: the counter in the mark
    // Per root, the mark last written there (empty: none yet, or it failed).
    std::vector<std::string> written_;
    std::vector<bool> failing_; // per root: its mark cannot be written now
    std::int64_t nextMarkMs_ = 0, lastMarkMs_ = 0;
    bool takenForDead_ = false, madeAgain_ = false;
    std::atomic<std::int64_t> leaseUntilMs_{0};
};

} // namespace taskdrop::tool
