#include "watch/folder_reach.hpp"

namespace taskdrop::tool {

void FolderReach::note(const std::string &path, bool reachable, bool &lost,
                       const std::string &why) const {
    if (reachable == !lost) return;
    lost = !reachable;
    if (lost) ++*lostCount_;
    if (notice_) notice_({path, lost ? why : "the folder is back", lost});
}

} // namespace taskdrop::tool
