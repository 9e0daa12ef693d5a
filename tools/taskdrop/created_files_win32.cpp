// Windows: nothing is known. Directory change notifications reach a program
// after the change, not with it, so that one seen alone may be another
// writer's; save judges by the clock and the folder alone.
#include "created_files.hpp"

namespace taskdrop::tool {

struct CreatedFiles::State {};

CreatedFiles::CreatedFiles(const std::string &) : state_(new State) {}

CreatedFiles::~CreatedFiles() = default;

std::optional<std::vector<std::string>> CreatedFiles::leaves() {
    return std::nullopt;
}

} // namespace taskdrop::tool
