// This owner's marks in each root: its folder of tasks in progress
// (ROOT/.running/OWNER/), owner.json in it (who it is, owner.hpp), and its
// mark of life, "alive", rewritten with a growing counter every --interval.
// Another consumer takes the owner for dead once the mark has not changed
// for --reclaim-after; so its tasks are surely its own only until half of
// that after the last round of marks began (the lease). Past it, its
// commands end and none starts, until the marks are made again.
#pragma once

#include "exec/owner.hpp"
#include "os/folder_system.hpp"
#include "os/machine.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace taskdrop::tool {

// Removes an owner's folder (its owner.json, its marks, and the folder) once
// no task is left in it; the number of tasks still in it (then it is kept).
std::size_t RemoveOwnerFolder(FolderSystem &system, const std::string &folder);

class OwnerMarks {
  public:
    // `self` and `version` are what owner.json says; the folder's name is
    // made of `self` and a random number.
    OwnerMarks(FolderSystem &system, std::vector<std::string> roots,
               const ProcessIdentity &self, std::string version,
               std::int64_t intervalMs, std::int64_t reclaimAfterMs);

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
    // A round of marks now; a folder taken for dead and removed meanwhile is
    // made again. False when a mark could not be written (the lease is then
    // not renewed).
    bool mark();
    // A round of marks when one is due by `nowMs`.
    void markIfDue(std::int64_t nowMs) {
        if (nowMs >= nextMarkMs_) mark();
    }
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
    FolderSystem &system_;
    std::vector<std::string> roots_;
    Owner owner_;
    std::string name_;
    std::vector<std::string> folders_;
    std::int64_t intervalMs_, reclaimAfterMs_;
    std::uint64_t marks_ = 0; // rounds made: the counter in the mark
    std::int64_t nextMarkMs_ = 0;
    std::atomic<std::int64_t> leaseUntilMs_{0};
};

} // namespace taskdrop::tool
