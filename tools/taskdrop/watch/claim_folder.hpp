// Where a task's file is tells its state; this header is the one place that
// spells out those places. With `--claim DIR`:
//   FOLDER/task_….dat              waiting
//   DIR/task_….dat                 done (claimed and handed on)
//   DIR/abandoned/                 a writer's leftovers, set aside
//   DIR/failed/                    failed tasks, each beside NAME.error.json
//   DIR/.claiming/0 … 15/          a claim going on, under a consumer's own
//                                  name (where renames cannot refuse to
//                                  replace)
//   ROOT/.running/OWNER/           the tasks in progress of one consumer (with
//                                  --exec), beside its owner.json, alive and
//                                  a command.GROUP for each command running,
//                                  and `stopped` once it stopped cleanly with
//                                  tasks left for the next one
// ROOT is DIR with --claim, or each watched folder with --delete. None of
// these folders is ever taken for a task: task names are files.
#pragma once

#include "os/folder_system.hpp"

#include <string>
#include <string_view>

namespace taskdrop::tool {

constexpr std::string_view kAbandonedFolder = "abandoned";
constexpr std::string_view kFailedFolder = "failed";
constexpr std::string_view kClaimingFolder = ".claiming";
// Claims through a name of one's own are spread over this many folders, so
// that the renames and removals of many claims at once do not all wait for
// one folder.
constexpr unsigned kClaimingFolders = 16;
constexpr std::string_view kRunningFolder = ".running";
// The names inside an owner's folder besides its tasks.
constexpr std::string_view kOwnerFile = "owner.json";
constexpr std::string_view kAliveFile = "alive";
constexpr std::string_view kStoppedFile = "stopped";
// A command running: "command." and its process group, holding the group
// and when its first process started (owner.hpp).
constexpr std::string_view kCommandRecordPrefix = "command.";
// A failed task's record: its path and this.
constexpr std::string_view kFailureRecordSuffix = ".error.json";

// The places of one claim folder (or, for running(), of one root).
class ClaimFolder {
  public:
    ClaimFolder(FolderSystem &system, std::string dir)
        : system_(&system), dir_(std::move(dir)) {}

    const std::string &dir() const { return dir_; }
    std::string abandoned() const { return in(kAbandonedFolder); }
    std::string failed() const { return in(kFailedFolder); }
    std::string claimingRoot() const { return in(kClaimingFolder); }
    // The folder of .claiming that claim number `serial` goes through.
    std::string claiming(unsigned long long serial) const {
        return system_->join(claimingRoot(), std::to_string(serial % kClaimingFolders));
    }
    // ROOT/.running, and in it the folder of `owner`.
    std::string running() const { return in(kRunningFolder); }
    std::string owner(const std::string &owner) const {
        return system_->join(running(), owner);
    }

  private:
    std::string in(std::string_view leaf) const {
        return system_->join(dir_, std::string(leaf));
    }

    FolderSystem *system_;
    std::string dir_;
};

} // namespace taskdrop::tool
