#include "watch/move_into.hpp"

#include <limits>

namespace taskdrop::tool {

namespace {

// Whether `to` is another name of the file at `from`. A replicated file
// system can give a file a second name (GlusterFS, healing a rename that a
// client cut off had made on some bricks only), so that two consumers each
// move it; the second finds it in the folder already.
bool IsSameFile(FolderSystem &system, const std::string &dir, const std::string &from,
                const std::string &to) {
    if (!system.identityHolds(dir)) return false;
    std::uint64_t fromDevice = 0, fromInode = 0, toDevice = 0, toInode = 0;
    return system.identity(from, fromDevice, fromInode) &&
           system.identity(to, toDevice, toInode) &&
           SameIdentity(fromDevice, fromInode, toDevice, toInode);
}

} // namespace

FileResult MoveInto(FolderSystem &system, const std::string &from,
                    const std::string &dir, const std::string &leaf, std::string &to,
                    std::string &error) {
    for (unsigned n = 0;; ++n) {
        to = system.join(dir, n == 0 ? leaf : leaf + "." + std::to_string(n));
        const FileResult r = system.moveNoReplace(from, to, error);
        if (r != FileResult::Exists) return r;
        if (IsSameFile(system, dir, from, to)) {
            // Already in `dir`, moved there by another consumer: this name
            // of it goes, and the file is that consumer's.
            if (system.remove(from, error) == FileResult::Failed)
                return FileResult::Failed;
            return FileResult::Gone;
        }
        if (n == std::numeric_limits<unsigned>::max()) {
            error = "no free name in " + dir;
            return FileResult::Failed;
        }
    }
}

} // namespace taskdrop::tool
