#include "watch/claim.hpp"

#include "watch/move_into.hpp"

namespace taskdrop::tool {

FileResult RenameToOwn(FolderSystem &system, const std::string &folder,
                       const std::string &leaf, const std::string &ownLeaf,
                       std::string &error) {
    const std::string from = system.join(folder, leaf),
                      own = system.join(folder, ownLeaf);
    if (system.movesByLink(folder)) return system.renameOwn(from, own, error);
    return system.moveNoReplace(from, own, error);
}

FileResult ClaimInto(FolderSystem &system, const std::string &folder,
                     const std::string &leaf, const std::string &own,
                     const std::string &dir, const std::string &into, std::string &to,
                     std::string &error) {
    const std::string from = system.join(folder, leaf);
    if (!system.movesByLink(dir)) return MoveInto(system, from, dir, into, to, error);
    const FileResult r = system.renameOwn(from, own, error);
    if (r != FileResult::Done) return r;
    const FileResult linked = MoveInto(system, own, dir, into, to, error);
    if (linked == FileResult::Done) return linked;
    // Found in `dir` already, under `to`: another consumer's.
    if (linked == FileResult::Gone && system.exists(to)) return linked;
    // Ours, and not in `dir`: it stays under its own name, for a person.
    error = "cannot move " + own + " into " + dir + ": " +
            (linked == FileResult::Gone ? std::string("it is gone") : error);
    return FileResult::Failed;
}

std::vector<TaskReport> InterruptedClaims(FolderSystem &system,
                                          const std::string &claiming,
                                          std::int64_t ageMs) {
    std::vector<TaskReport> reports;
    std::vector<ListedEntry> entries;
    std::string error;
    if (!system.list(claiming, entries, error)) return reports;
    for (const auto &e : entries) {
        const std::string path = system.join(claiming, e.leaf);
        Attributes a;
        if (!system.attributes(path, a) ||
            system.wallNs() - a.changeNs < ageMs * 1000000)
            continue;
        if (a.links >= 2) {
            system.remove(path, error);
            continue;
        }
        reports.push_back(ProblemReport(
            path, "interrupted claim: its consumer ended before it moved the file into "
                  "the claim folder (or, where link counts are always 1, as on sshfs, "
                  "after); left here"));
    }
    return reports;
}

bool IsFileRead(FolderSystem &system, const std::string &folder, const std::string &to,
                const Look &read, std::int64_t settleMs) {
    Attributes now;
    if (!system.attributes(to, now) ||
        now.size != static_cast<std::int64_t>(read.content.size()) ||
        now.mtimeNs != read.attributes.mtimeNs)
        return false;
    if (system.identityHolds(folder))
        return SameIdentity(now.device, now.inode, read.attributes.device,
                            read.attributes.inode);
    // Names, not files, are numbered here. A newer file under the name was
    // made after the look that read this one, which came at least a settle
    // time after the look that last saw this one change: with a settle time
    // of a second or more, its modification time (whole seconds over SFTP)
    // differs. With less, the content decides.
    if (settleMs >= 1000) return true;
    LookOptions options;
    options.maxSize = static_cast<std::int64_t>(read.content.size());
    // Learnt with the move: a length that has grown since shows as content
    // that differs.
    options.cachedLength = true;
    const Look again = system.look(to, options);
    return again.kind == Look::Kind::Content && again.content == read.content &&
           again.attributes.mtimeNs == read.attributes.mtimeNs;
}

bool SecondNameKeeps(FolderSystem &system, const std::string &folder,
                     const std::string &prefix, const std::string &path) {
    Attributes own;
    if (!system.identityHolds(folder) || !system.attributes(path, own) || own.links < 2)
        return false;
    std::vector<ListedEntry> entries;
    std::string error;
    if (!system.list(folder, entries, error, Listing::All)) return false;
    for (const ListedEntry &entry : entries) {
        const std::string other = system.join(folder, entry.leaf);
        Attributes seen;
        if (entry.leaf.rfind(prefix, 0) != 0 || other >= path ||
            !system.attributes(other, seen) ||
            !SameIdentity(own.device, own.inode, seen.device, seen.inode))
            continue;
        return system.remove(path, error) == FileResult::Done;
    }
    return false;
}

} // namespace taskdrop::tool
