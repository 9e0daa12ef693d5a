// The work on one file of a watched folder, on whichever thread looks at it:
// a look, the judgement of its readiness, and for a task that is ready its
// claim (moved, never over another file) and the check that the file moved
// is the file read; a writer's leftover, or a task whose texts do not
// decode, set aside. It keeps nothing of the files it works on: a
// consumer's workers take several files at once.
#pragma once

#include "os/folder_system.hpp"
#include "task/code_page.hpp"
#include "task/readiness.hpp"
#include "task/report.hpp"
#include "watch/watched_folders.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace taskdrop::tool {

// What a look at one file is given: a copy of what is known of it, so that
// a worker needs nothing of the consumer's table.
struct LookRequest {
    std::size_t folder = 0;
    std::string leaf;
    bool listedRegular = false;
    FileHistory history;
    unsigned long long serial = 0; // makes this consumer's own names
};

// What came of the work on one file.
struct LookOutcome {
    enum class Step {
        Looked,   // judged: gone, handed on before, no task, or not ready
        Printed,  // ready and handed on where it is (no claim)
        Taken,    // claimed, the file read, unchanged: to be handed on
        Lost,     // another consumer claimed it first
        Adopted,  // claimed, but not the file read (or changed since)
        SetAside, // a leftover, or a task that does not decode: moved aside
                  // where claiming (else left), to be reported
        Waits,    // another consumer moved it first, or the claim folder is
                  // gone: forgotten, looked at again at the next scan
        Failed    // a claim failed: `error`
    };
    Step step = Step::Looked;
    Assessment assessment;
    FileHistory history;
    std::string to; // where the file is now (Taken, Adopted, SetAside)
    std::string error;
    std::int64_t kept = 0;        // bytes of the reading held until handed on
    std::int64_t closedNs = 0;    // the file's modification time: its writer's close
    bool abandoned = false;       // SetAside: a leftover, not a failed task
    bool claimFolderGone = false; // the claim folder was not there
};

// Where the tasks taken go.
struct TakerOptions {
    std::string claimDir; // empty: files are not moved
    bool remove = false;  // deleted once taken
    // Per folder, where its tasks are claimed into while their command runs
    // (see ConsumerOptions::inProgressDirs).
    std::vector<std::string> inProgressDirs;
    // Set: a task whose texts do not decode from it is set aside.
    std::optional<CodePage> codePage;
};

class Taker {
  public:
    Taker(FolderSystem &system, const WatchedFolders &folders, TakerOptions options);

    // Whether the tasks taken are handed off, to be finished by whoever
    // takes them: then they are never deleted here.
    void handOff(bool handsOff) { handsOff_ = handsOff; }

    // Looks at the file, judges it and does what that asks (see
    // LookOutcome). Safe from several threads at once.
    LookOutcome work(const LookRequest &request) const;

    // Why the task's texts do not decode from the code page asked; empty
    // when they do, or when none is asked.
    std::string decodeProblem(const TaskReport &report) const;
    // Moves a file that this consumer claimed, now at `path` (task `leaf`),
    // into failed/ (with the failure record beside it) or abandoned/ when
    // claiming; `report` then names where it is.
    void setAsideClaimed(const std::string &path, const std::string &leaf, bool failed,
                         TaskReport &report) const;

  private:
    // Where a claim moves a file, and under which leaf: exactly that one
    // (a private name), or that one or the first free of ".1", ".2", ...
    struct Destination {
        std::string dir, leaf;
        bool exact = false;
    };
    Destination destinationOf(const LookRequest &request) const;
    // Claims the file that was read (`read`, still held) to `into`; `same`
    // tells whether the file moved is the one read, unchanged (else it is
    // ours now, and settles where it is). Gone when another consumer has it.
    // The claim step of every way a file leaves a watched folder (taken,
    // deleted, in progress, set aside).
    FileResult claim(const LookRequest &request, const Destination &into, Look &read,
                     std::string &to, bool &same, std::string &error) const;
    void takeReady(const LookRequest &request, Look &look, LookOutcome &o) const;
    // Moves the file read into `dir` when claiming (with a .error.json
    // beside it `withWhy`): a leftover, or a task that does not decode.
    void setAside(const LookRequest &request, Look &look, LookOutcome &o,
                  const std::string &dir, bool withWhy) const;
    // Writes the failure record beside the failed task at `to` (why:
    // `report.problem`); says so in the report when it cannot.
    void writeWhy(const std::string &to, TaskReport &report) const;
    // This consumer's own name for the file.
    std::string ownLeaf(const LookRequest &request) const;

    FolderSystem *system_;
    const WatchedFolders *folders_;
    TakerOptions options_;
    std::string abandonedDir_, failedDir_; // empty: not claiming
    // This consumer's own names: "." leaf "." tag "." n, new for every claim
    // (a file under one it used may still be waiting to be complete).
    std::string tag_;
    bool handsOff_ = false;
};

} // namespace taskdrop::tool
