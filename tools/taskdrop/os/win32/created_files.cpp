// Windows: nothing is known. Directory change notifications reach a program
// after the change, not with it, so that one seen alone may be another
// writer's; save judges by the clock and the folder alone.
#include "os/created_files.hpp"

namespace taskdrop::tool {

CreationWatch WatchCreations(const std::string &) {
    return kNoCreationWatch;
}

void EndCreationWatch(CreationWatch) {}

std::optional<std::vector<std::string>> CreatedLeaves(CreationWatch) {
    return std::nullopt;
}

} // namespace taskdrop::tool
