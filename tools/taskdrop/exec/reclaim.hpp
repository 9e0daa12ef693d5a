// Taking back the tasks of dead owners: every --interval, the other owners'
// folders in each root are looked at and their owners judged (OwnerJudge;
// an owner of this process before a reload is dead at once, and its tasks
// are taken over, not taken back from the dead). Before the tasks of a dead
// owner of this machine are moved, what is left of its commands (the
// process groups its folder records, when its keeper was killed with it)
// is ended; while any of it lives, its tasks stay. The tasks of a dead one
// are moved into this owner's folder under the same name (another tag if
// taken), their attempts kept; the move refuses to replace, so of two
// consumers taking a task back one wins. A folder left without tasks is
// removed.
#pragma once

#include "exec/owner.hpp"
#include "exec/running_name.hpp"
#include "os/folder_system.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace taskdrop::tool {

struct ReclaimOptions {
    std::vector<std::string> roots;      // where the folders of tasks in progress are
    std::vector<std::string> ownFolders; // per root, this owner's folder
    std::string ownerName;               // its name, never judged
    // Owner folders of this process's earlier consumers: taken back at once.
    std::vector<std::string> earlierOwners;
    std::int64_t intervalMs = 1000; // between two looks
};

class Reclaim {
  public:
    // A task taken back into this owner's folder in root `root`, as `name`
    // there now (the attempts begun kept); `earlier`: from this process's
    // consumer before a reload.
    using TakenBack =
        std::function<void(std::size_t root, const RunningName &name, bool earlier)>;
    // Told what watch says of it ("took back 2 tasks of ..., taken for dead";
    // "took over 2 tasks in progress from before the reload").
    using Notice = std::function<void(const std::string &text)>;

    Reclaim(FolderSystem &system, ReclaimOptions options, OwnerJudge judge,
            TakenBack takenBack, Notice notice);

    // Looks at the other owners when a look is due by `nowMs`.
    void serve(std::int64_t nowMs);
    // When the next look is due (steady clock).
    std::int64_t nextDue() const { return nextScanMs_; }

  private:
    void scan();
    void takeBack(std::size_t root, const std::string &folder, const std::string &who,
                  bool earlier);
    // Ends what is left of the commands that the folder of `owner`, a dead
    // owner of this machine, records; false while some of it lives.
    bool endCommands(const std::string &folder, const std::string &who);

    FolderSystem &system_;
    ReclaimOptions options_;
    OwnerJudge judge_;
    TakenBack takenBack_;
    Notice notice_;
    std::int64_t nextScanMs_ = 0;
    // The folders whose commands could not be ended, said once each.
    std::vector<std::string> saidLeft_;
};

} // namespace taskdrop::tool
