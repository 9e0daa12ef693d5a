// The claim folder as the consumer keeps it: made with the folders it holds
// (abandoned/, failed/, and .claiming's where claims go through a name of
// the consumer's own), and watched for going away: while it is gone, tasks
// wait in their folders; when it is back, its folders are made again.
#pragma once

#include "os/folder_system.hpp"
#include "task/report.hpp"
#include "watch/claim_folder.hpp"
#include "watch/folder_reach.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace taskdrop::tool {

class ClaimFolderReach {
  public:
    // Given each report of a claim that a consumer ended in the middle of.
    using Interrupted = std::function<void(const TaskReport &)>;

    // The claim folder `dir` (not empty); interrupted claims older than
    // `abandonMs` are reported.
    ClaimFolderReach(FolderSystem &system, std::string dir, std::int64_t abandonMs,
                     FolderReach reach)
        : system_(&system), layout_(system, std::move(dir)), abandonMs_(abandonMs),
          reach_(std::move(reach)) {}

    const ClaimFolder &layout() const { return layout_; }
    // Makes the claim folder (`made`: it was not there); false with `error`.
    bool makeDir(bool &made, std::string &error);
    // Makes its abandoned/ and its failed/, once claims into it are known
    // to work; false with `error`.
    bool makeAside(std::string &error);
    // Makes .claiming and its folders, and reports what claims that a
    // consumer ended in the middle of left there; false with `error`.
    bool makeClaiming(const Interrupted &interrupted, std::string &error);

    // True while it is taken to be gone.
    bool lost() const { return lost_; }
    // It was found gone: said once.
    void gone();
    // Whether it is there; said when it is back, and then made again with
    // the folders it holds.
    bool there(const Interrupted &interrupted);

  private:
    FolderSystem *system_;
    ClaimFolder layout_;
    std::int64_t abandonMs_;
    FolderReach reach_;
    bool lost_ = false;
};

} // namespace taskdrop::tool
