// What `taskdrop status` reports, read from where each state's files are
// (the watched folders, the claim folder and its `.running`, `failed` and
// `abandoned` folders, a deleting consumer's `FOLDER/.running` and failed
// folder): how many tasks wait and the oldest one's age, how many are being
// written, leftovers, the tasks in progress per owner with whether the owner
// is alive, failed and abandoned tasks. Read-only: files are looked at as
// `read` looks at them, never claimed, moved or leased.
#pragma once

#include "os/folder_system.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskdrop::tool {

struct StatusOptions {
    std::vector<std::string> folders;
    std::string claimDir;           // empty: none
    std::string failedDir;          // --failed of a deleting consumer; empty: none
    std::int64_t abandonMs = 60000; // incomplete this long: a leftover
    std::int64_t reclaimAfterMs = 120000; // another machine's silent owner
    std::int64_t maxSize = static_cast<std::int64_t>(kDefaultMaxSize);
    std::optional<std::int64_t> warnAgeMs; // a backlog this old needs attention
};

struct WatchedFolderStatus {
    std::string folder;
    std::uint64_t waiting = 0;      // task files, complete or not yet
    std::uint64_t beingWritten = 0; // of them, incomplete and young
    std::uint64_t notTasks = 0;     // links, FIFOs, too large, unreadable
    std::optional<std::int64_t> oldestCount;
    // Incomplete for --abandon or longer, and claims that a deleting
    // consumer left under its private name (".task_….dat.…").
    std::vector<std::string> leftovers;
    std::string error; // the folder cannot be read
};

// Stopped: its process is gone, but it stopped on purpose and left its
// tasks for the next consumer (an interrupted run, not a fault).
enum class OwnerState { Alive, Dead, Stopped, Unknown };

struct OwnerStatus {
    std::string folder; // DIR/.running/OWNER
    std::string id;     // OWNER
    std::string host;
    std::int64_t pid = 0;
    OwnerState state = OwnerState::Unknown;
    std::string why; // how the state was told
    std::uint64_t tasks = 0;
    std::optional<std::int64_t> oldestCount;
};

struct FailedTask {
    std::string file;
    std::string errorJson; // its .error.json, as it is (empty: none)
};

struct StatusReport {
    std::vector<WatchedFolderStatus> folders;
    std::vector<OwnerStatus> owners;
    std::vector<FailedTask> failed;
    std::uint64_t abandoned = 0; // in DIR/abandoned
    std::uint64_t done = 0;      // claimed into DIR
    // Claims a consumer ended in the middle of, where renames cannot refuse
    // to replace (DIR/.claiming/N/…, older than --abandon).
    std::vector<std::string> interruptedClaims;
    std::vector<std::string> errors;      // folders of the states that cannot be read
    std::optional<std::int64_t> countNow; // the clock's count when gathered
};

StatusReport GatherStatus(FolderSystem &system, const StatusOptions &options);

// What needs attention, a line each: failed tasks, a dead owner's tasks in
// progress, interrupted claims, a backlog older than --warn-age, a folder
// that cannot be read.
std::vector<std::string> NeedsAttention(const StatusReport &report,
                                        const StatusOptions &options);

// The count of a task's file in the claim, failed or abandoned folder:
// "task_", the digits, ".dat", and ".1", ".2", ... beside a taken name; none
// for other names (".error.json" included). (Tasks in progress are named as
// running_name.hpp says.)
std::optional<std::int64_t> CountOfStateLeaf(const std::string &leaf);

} // namespace taskdrop::tool
