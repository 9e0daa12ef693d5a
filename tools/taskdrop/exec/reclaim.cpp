#include "exec/reclaim.hpp"

#include "exec/owner_marks.hpp"
#include "os/machine.hpp"
#include "text/plural.hpp"
#include "watch/claim_folder.hpp"

#include <algorithm>
#include <optional>

namespace taskdrop::tool {

Reclaim::Reclaim(FolderSystem &system, ReclaimOptions options, OwnerJudge judge,
                 TakenBack takenBack, Notice notice)
    : system_(system), options_(std::move(options)), judge_(std::move(judge)),
      takenBack_(std::move(takenBack)), notice_(std::move(notice)) {}

void Reclaim::serve(std::int64_t nowMs) {
    if (nowMs < nextScanMs_) return;
    scan();
    nextScanMs_ = nowMs + options_.intervalMs;
}

void Reclaim::scan() {
    for (std::size_t r = 0; r < options_.roots.size(); ++r) {
        const std::string running = ClaimFolder(system_, options_.roots[r]).running();
        std::vector<ListedEntry> owners;
        std::string error;
        if (!system_.list(running, owners, error, Listing::All)) continue;
        for (const ListedEntry &entry : owners) {
            if (entry.leaf == options_.ownerName || entry.regular) continue;
            const std::string folder = system_.join(running, entry.leaf);
            LookOptions small;
            small.maxSize = 64 * 1024;
            const Look who =
                system_.look(system_.join(folder, std::string(kOwnerFile)), small);
            const Look alive =
                system_.look(system_.join(folder, std::string(kAliveFile)), small);
            std::optional<Owner> owner;
            if (who.kind == Look::Kind::Content) owner = ParseOwnerJson(who.content);
            std::optional<std::string> mark;
            if (alive.kind == Look::Kind::Content) mark = alive.content;
            const bool earlier =
                std::find(options_.earlierOwners.begin(), options_.earlierOwners.end(),
                          entry.leaf) != options_.earlierOwners.end();
            if (!earlier && !judge_.dead(folder, owner, mark, system_.steadyMs()))
                continue;
            const std::string desc = owner
                                         ? "pid " + std::to_string(owner->process.pid) +
                                               " on " + owner->process.host
                                         : entry.leaf;
            // Its commands ended with it, but its keeper may have been
            // killed with it: what is left of them ends first.
            if (!earlier && owner && judge_.here(*owner) && !endCommands(folder, desc))
                continue;
            takeBack(r, folder, desc, earlier);
        }
    }
}

bool Reclaim::endCommands(const std::string &folder, const std::string &who) {
    std::vector<ListedEntry> entries;
    std::string error;
    if (!system_.list(folder, entries, error, Listing::All)) return true;
    bool ended = true;
    for (const ListedEntry &entry : entries) {
        // A record still under its name being written (.new) counts too.
        if (entry.leaf.rfind(kCommandRecordPrefix, 0) != 0) continue;
        LookOptions small;
        small.maxSize = 256;
        const Look look = system_.look(system_.join(folder, entry.leaf), small);
        const auto record = look.kind == Look::Kind::Content
                                ? ParseCommandRecord(look.content)
                                : std::nullopt;
        if (!record) continue;
        if (EndProcessGroup(record->group, record->start)) continue;
        ended = false;
        if (std::find(saidLeft_.begin(), saidLeft_.end(), folder) == saidLeft_.end()) {
            saidLeft_.push_back(folder);
            notice_("the command of " + who + " in process group " +
                    std::to_string(record->group) +
                    " still runs and cannot be ended: its tasks are not taken back "
                    "while it runs");
        }
    }
    return ended;
}

void Reclaim::takeBack(std::size_t root, const std::string &folder,
                       const std::string &who, bool earlier) {
    std::vector<ListedEntry> entries;
    std::string error;
    if (!system_.list(folder, entries, error, Listing::All)) return;
    std::size_t took = 0;
    bool left = false;
    for (const ListedEntry &entry : entries) {
        const auto found = ParseRunningName(entry.leaf);
        if (!found) continue;
        // Into the own folder under the same name (another tag if taken):
        // the move decides, and of two consumers taking it back one wins.
        RunningName name{found->leaf, found->attempt, 0};
        const std::string from = system_.join(folder, entry.leaf);
        FileResult r = FileResult::Exists;
        while (r == FileResult::Exists) {
            r = system_.moveNoReplace(
                from, system_.join(options_.ownFolders[root], FormatRunningName(name)),
                error);
            if (r == FileResult::Exists) ++name.tag;
        }
        if (r == FileResult::Failed) left = true;
        if (r != FileResult::Done) continue;
        ++took;
        takenBack_(root, name, earlier);
    }
    if (took > 0 && earlier)
        notice_("took over " + Plural(took, "task", "tasks") +
                " in progress from before the reload");
    else if (took > 0)
        notice_("took back " + Plural(took, "task", "tasks") + " of " + who +
                ", taken for dead");
    if (!left) {
        RemoveOwnerFolder(system_, folder);
        judge_.forget(folder);
    }
}

} // namespace taskdrop::tool
