#include "watch/watched_folders.hpp"

#include <algorithm>

namespace taskdrop::tool {

void WatchedFolders::noteShares() {
    share_.clear();
    for (const auto &folder : paths_)
        share_.push_back(system_->isShare(folder));
    exactOnShares_ = system_->exactOnShares();
}

bool WatchedFolders::anyShare() const {
    return std::find(share_.begin(), share_.end(), true) != share_.end();
}

LookOptions WatchedFolders::lookOptions(std::size_t folder, bool listedRegular,
                                        bool seen, bool settling) const {
    LookOptions options;
    options.maxSize = maxSize_;
    options.exact = !settles(folder);
    options.listedRegular = listedRegular;
    // Where only settling tells, a first sight need not read, nor the look
    // soon after a change: the file is read once it may have settled.
    options.statOnly = !options.exact && (!seen || settling);
    return options;
}

} // namespace taskdrop::tool
