// Whether the folders a consumer needs (those it watches, its claim folder)
// can be reached: a change is said once, and each loss counted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace taskdrop::tool {

// A change in what the consumer can reach: a watched folder or the claim
// folder lost, or back again; said once for each change.
struct FolderNotice {
    std::string folder;
    std::string text; // "cannot read the folder: ...", "the folder is back"
    bool lost = false;
};

class FolderReach {
  public:
    using Notice = std::function<void(const FolderNotice &)>;

    // Tells `notice` (unset: nobody) and counts each loss in `lostCount`.
    FolderReach(Notice notice, std::uint64_t &lostCount)
        : notice_(std::move(notice)), lostCount_(&lostCount) {}

    // Notes whether `path` can be reached now; `lost` holds what was known
    // of it and is updated. A change is said: lost with `why`, or back.
    void note(const std::string &path, bool reachable, bool &lost,
              const std::string &why) const;

  private:
    Notice notice_;
    std::uint64_t *lostCount_;
};

} // namespace taskdrop::tool
