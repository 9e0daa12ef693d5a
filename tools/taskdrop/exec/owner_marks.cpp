#include "exec/owner_marks.hpp"

#include "exec/running_name.hpp"
#include "watch/claim_folder.hpp"

#include <algorithm>
#include <random>

namespace taskdrop::tool {

std::size_t RemoveOwnerFolder(FolderSystem &system, const std::string &folder) {
    std::vector<ListedEntry> entries;
    std::string error;
    if (!system.list(folder, entries, error, Listing::All)) return 0;
    const auto tasks = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const ListedEntry &e) {
            return ParseRunningName(e.leaf).has_value();
        }));
    if (tasks > 0) return tasks; // kept for whoever takes them back
    for (const std::string_view leaf : {kOwnerFile, kAliveFile, kStoppedFile})
        for (const std::string &name : {std::string(leaf), std::string(leaf) + ".new"})
            system.remove(system.join(folder, name), error);
    for (const ListedEntry &entry : entries)
        if (entry.leaf.rfind(kCommandRecordPrefix, 0) == 0)
            system.remove(system.join(folder, entry.leaf), error);
    system.removeFolder(folder, error);
    return 0;
}

OwnerMarks::OwnerMarks(FolderSystem &system, std::vector<std::string> roots,
                       const ProcessIdentity &self, std::string version,
                       std::int64_t intervalMs, std::int64_t reclaimAfterMs,
                       Notice notice)
    : system_(system), roots_(std::move(roots)), owner_{self, std::move(version)},
      intervalMs_(intervalMs), reclaimAfterMs_(reclaimAfterMs),
      notice_(std::move(notice)), written_(roots_.size()), failing_(roots_.size()) {
    std::random_device random;
    name_ =
        OwnerFolderName(self, (static_cast<std::uint64_t>(random()) << 32) | random());
    for (const std::string &root : roots_)
        folders_.push_back(ClaimFolder(system_, root).owner(name_));
}

bool OwnerMarks::makeFolders(std::int64_t keeperPid, std::uint64_t keeperStart,
                             std::string &error) {
    owner_.keeperPid = keeperPid;
    owner_.keeperStart = keeperStart;
    const std::string ownerJson = OwnerJson(owner_);
    for (std::size_t r = 0; r < folders_.size(); ++r) {
        const std::string &root = roots_[r];
        if (!MakeFolderSaid(system_, root, error) ||
            !MakeFolderSaid(system_, ClaimFolder(system_, root).running(), error) ||
            !MakeFolderSaid(system_, folders_[r], error) ||
            !system_.writeFile(system_.join(folders_[r], std::string(kOwnerFile)),
                               ownerJson, error))
            return false;
    }
    return true;
}

void OwnerMarks::keeperIs(std::int64_t keeperPid, std::uint64_t keeperStart) {
    owner_.keeperPid = keeperPid;
    owner_.keeperStart = keeperStart;
    const std::string ownerJson = OwnerJson(owner_);
    for (const std::string &own : folders_) {
        std::string error;
        system_.writeFile(system_.join(own, std::string(kOwnerFile)), ownerJson, error);
    }
}

bool OwnerMarks::makeAgain(std::size_t r, std::string &error) {
    // The root itself is not made: it may be a mount that is missing.
    if (!system_.exists(roots_[r])) {
        error = roots_[r] + " is gone";
        return false;
    }
    const std::string &own = folders_[r];
    if (!system_.makeFolder(ClaimFolder(system_, roots_[r]).running(), error) ||
        !system_.makeFolder(own, error) ||
        !system_.writeFile(system_.join(own, std::string(kOwnerFile)),
                           OwnerJson(owner_), error))
        return false;
    if (notice_) notice_(own + " was gone: made again");
    madeAgain_ = true;
    return true;
}

bool OwnerMarks::mark() {
    const std::int64_t began = system_.steadyMs();
    const std::string counter = std::to_string(++marks_) + "\n";
    bool ok = true;
    LookOptions small;
    small.maxSize = 64;
    for (std::size_t r = 0; r < folders_.size(); ++r) {
        const std::string alive = system_.join(folders_[r], std::string(kAliveFile));
        if (!written_[r].empty()) {
            // Nobody else writes it: gone, or another, it was taken for dead
            // (or its folder removed), whatever this owner's clock says.
            const Look seen = system_.look(alive, small);
            if (seen.kind == Look::Kind::Gone ||
                (seen.kind == Look::Kind::Content && seen.content != written_[r]))
                takenForDead_ = true;
        }
        std::string error, again;
        bool wrote = system_.writeFile(alive, counter, error);
        // Taken for dead and removed, or its folder removed: made again.
        if (!wrote) {
            wrote = makeAgain(r, again) && system_.writeFile(alive, counter, again);
            if (!system_.exists(roots_[r])) error = again;
        }
        if (wrote) {
            written_[r] = counter;
            failing_[r] = false;
            continue;
        }
        ok = false;
        // Said once while it lasts.
        if (!failing_[r] && notice_)
            notice_("cannot write the mark of life in " + folders_[r] + ": " + error);
        failing_[r] = true;
    }
    nextMarkMs_ = began + intervalMs_;
    lastMarkMs_ = began;
    if (ok) leaseUntilMs_.store(began + reclaimAfterMs_ / 2);
    return ok;
}

std::size_t OwnerMarks::removeFolders() {
    std::size_t left = 0;
    for (const std::string &own : folders_)
        if (const std::size_t tasks = RemoveOwnerFolder(system_, own); tasks > 0) {
            std::string error;
            system_.writeFile(system_.join(own, std::string(kStoppedFile)), "1", error);
            left += tasks;
        }
    return left;
}

} // namespace taskdrop::tool
