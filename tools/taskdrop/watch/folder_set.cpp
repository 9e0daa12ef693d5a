#include "watch/folder_set.hpp"

#include "watch/claim_folder.hpp"

#include <optional>
#include <utility>

namespace taskdrop::tool {
namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;

// The folder's identity: that of its entry "." (a link to it followed).
std::optional<Identity> FolderIdentity(FolderSystem &system,
                                       const std::string &folder) {
    Identity id;
    if (!system.identity(system.join(folder, "."), id.first, id.second))
        return std::nullopt;
    return id;
}

bool Same(const std::optional<Identity> &a, const std::optional<Identity> &b) {
    return a && b && SameIdentity(a->first, a->second, b->first, b->second);
}

} // namespace

std::vector<std::string> EachFolderOnce(FolderSystem &system,
                                        const std::vector<std::string> &folders,
                                        std::vector<std::string> &dropped) {
    std::vector<std::string> kept;
    std::vector<std::optional<Identity>> ids;
    for (const std::string &folder : folders) {
        const std::optional<Identity> id = FolderIdentity(system, folder);
        std::size_t same = 0;
        while (same < kept.size() && !Same(ids[same], id) && kept[same] != folder)
            ++same;
        if (same < kept.size()) {
            dropped.push_back(folder + " is " + kept[same]);
            continue;
        }
        kept.push_back(folder);
        ids.push_back(id);
    }
    return kept;
}

std::string ClaimFolderConflict(FolderSystem &system,
                                const std::vector<std::string> &folders,
                                const std::string &claimDir) {
    const ClaimFolder layout(system, claimDir);
    const std::string aside[] = {claimDir, layout.abandoned(), layout.failed()};
    for (const std::string &folder : folders) {
        const std::optional<Identity> watched = FolderIdentity(system, folder);
        for (const std::string &dir : aside) {
            const std::optional<Identity> id = FolderIdentity(system, dir);
            if (Same(id, watched) || dir == folder)
                return dir == claimDir
                           ? "--claim " + claimDir + " is the watched folder " +
                                 folder + ": tasks are moved out of the watched folders"
                           : "--claim " + claimDir + " would set tasks aside in " +
                                 dir + ", the watched folder " + folder;
        }
    }
    return {};
}

} // namespace taskdrop::tool
