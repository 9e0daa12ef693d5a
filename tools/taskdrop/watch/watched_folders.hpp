// The folders a consumer watches, by their number, and how their files are
// looked at and judged: whether each is on a share, and the one place that
// says with which options a file is looked at.
#pragma once

#include "os/folder_system.hpp"
#include "task/readiness.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace taskdrop::tool {

class WatchedFolders {
  public:
    WatchedFolders(FolderSystem &system, std::vector<std::string> paths,
                   std::int64_t maxSize, ReadinessRules rules)
        : system_(&system), paths_(std::move(paths)), maxSize_(maxSize), rules_(rules) {
    }

    // Asks which of the folders are on shares (once they are to be watched).
    void noteShares();

    std::size_t size() const { return paths_.size(); }
    const std::vector<std::string> &paths() const { return paths_; }
    const std::string &path(std::size_t folder) const { return paths_[folder]; }
    // The path of `leaf` in the folder.
    std::string join(std::size_t folder, const std::string &leaf) const {
        return system_->join(paths_[folder], leaf);
    }
    bool isShare(std::size_t folder) const { return share_[folder]; }
    bool anyShare() const;
    // True where only a file's settling tells that its writer is done: a
    // share, unless the platform tells a writer's open there too.
    bool settles(std::size_t folder) const { return share_[folder] && !exactOnShares_; }
    // How a file of the folder is looked at: asked exactly where the platform
    // can tell that its writer closed it; where only settling tells, a file
    // not `seen` before is not read (its first sight starts its settle time,
    // and it is read once it may have settled). `listedRegular`: the listing
    // said it is a regular file.
    // `settling`: the file was seen changed a moment ago, and the look that
    // follows soon after a change takes its attributes alone too.
    LookOptions lookOptions(std::size_t folder, bool listedRegular, bool seen,
                            bool settling = false) const;
    // How their files are judged.
    const ReadinessRules &rules() const { return rules_; }

  private:
    FolderSystem *system_;
    std::vector<std::string> paths_;
    std::int64_t maxSize_;
    ReadinessRules rules_;
    std::vector<bool> share_;
    bool exactOnShares_ = false;
};

} // namespace taskdrop::tool
