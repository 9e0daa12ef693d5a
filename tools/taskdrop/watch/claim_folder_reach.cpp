#include "watch/claim_folder_reach.hpp"

#include "watch/claim.hpp"

namespace taskdrop::tool {

namespace {

constexpr const char *kGone =
    "the claim folder is gone: tasks wait in their folders until it is back";

} // namespace

bool ClaimFolderReach::makeDir(bool &made, std::string &error) {
    made = !system_->exists(layout_.dir());
    return MakeFolderSaid(*system_, layout_.dir(), error);
}

bool ClaimFolderReach::makeAside(std::string &error) {
    return MakeFolderSaid(*system_, layout_.abandoned(), error) &&
           MakeFolderSaid(*system_, layout_.failed(), error);
}

bool ClaimFolderReach::makeClaiming(const Interrupted &interrupted,
                                    std::string &error) {
    if (!MakeFolderSaid(*system_, layout_.claimingRoot(), error)) return false;
    for (unsigned k = 0; k < kClaimingFolders; ++k)
        if (!MakeFolderSaid(*system_, layout_.claiming(k), error)) return false;
    for (unsigned k = 0; k < kClaimingFolders; ++k)
        for (TaskReport &report :
             InterruptedClaims(*system_, layout_.claiming(k), abandonMs_))
            interrupted(report);
    return true;
}

void ClaimFolderReach::gone() {
    reach_.note(layout_.dir(), false, lost_, kGone);
}

bool ClaimFolderReach::there(const Interrupted &interrupted) {
    const bool there = system_->exists(layout_.dir());
    const bool wasLost = lost_;
    reach_.note(layout_.dir(), there, lost_, kGone);
    std::string error;
    if (there && wasLost) { // made again: with the folders it holds
        for (const std::string &dir : {layout_.abandoned(), layout_.failed()})
            system_->makeFolder(dir, error);
        if (system_->movesByLink(layout_.dir())) makeClaiming(interrupted, error);
    }
    return there;
}

} // namespace taskdrop::tool
