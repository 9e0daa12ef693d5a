// Whether a file under a task name is ready to be handed on, judged from one
// look at it and from what the earlier looks at that name saw: complete and
// closed by its writer, still written or settling, or a failed call's
// leftover.
#pragma once

#include "os/folder_system.hpp"
#include "task/report.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace taskdrop::tool {

// What the looks at one name have seen of the file under it.
struct FileHistory {
    std::uint64_t listedId = 0; // the listing's id of the file (0: none)
    std::uint64_t device = 0, inode = 0;
    std::int64_t changeNs = 0;
    std::int64_t size = -1, mtimeNs = 0;
    std::int64_t firstSeenMs = 0, lastChangeMs = 0;
    bool seen = false;     // looked at before
    bool finished = false; // handed on or reported, for this identity
    // Seen unchanged a few seconds after its last change (or the settle
    // time is that short): till then, on a share, a look at its attributes
    // alone comes a few seconds after the change.
    bool steady = false;
};

enum class Readiness {
    Gone,     // no file under the name
    Finished, // handed on or reported already
    NoTask,   // a link, FIFO, device, too large or unreadable: reported once
    Wait,     // being written or settling, or incomplete but not yet a leftover
    Ready,    // complete, its writer done with it: to be handed on
    Abandon   // empty or incomplete for too long: a failed call's leftover
};

// The times that decide.
struct ReadinessRules {
    std::int64_t settleMs = 0;  // unchanged this long where no close is known
    std::int64_t abandonMs = 0; // incomplete this long: a leftover
    // A file known to be closed that is no task is a leftover at once (a
    // pass that is the last one cannot wait for its age).
    bool closedIsFinal = false;
    // The longest wait between two looks at a file its writer holds open
    // (its close event, where events are watched, comes sooner).
    std::int64_t writingRecheckMs = 1000;
};

// When a look was taken: the steady clock before it, the wall clock after.
struct LookTime {
    std::int64_t steadyMs = 0;
    std::int64_t wallNs = 0;
};

struct Assessment {
    Readiness readiness = Readiness::Gone;
    // For NoTask, Ready and Abandon: the file's report (for Abandon, that of
    // its content).
    TaskReport report;
    // A writer is still at the file, or it settles (a pass with `once`
    // waits for it).
    bool inProgress = false;
    // When the name is to be looked at again, though no event tells of it.
    std::int64_t dueMs = std::numeric_limits<std::int64_t>::max();
    // Closed and incomplete where the platform knows: only a writer's new
    // close (an event) or time changes that, so it is looked at again at
    // every rescan as well.
    bool onRescan = false;
};

// Judges `look`, just taken of the file at `path`, and notes in `history`
// what it saw.
Assessment AssessLook(const std::string &path, const Look &look, const LookTime &when,
                      const ReadinessRules &rules, FileHistory &history);

} // namespace taskdrop::tool
