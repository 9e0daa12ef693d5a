#include "task/look_problem.hpp"

namespace taskdrop::tool {

std::string LookProblem(const Look &look) {
    switch (look.kind) {
    case Look::Kind::Content:
    case Look::Kind::Seen: return {};
    case Look::Kind::Symlink: return "symbolic link";
    case Look::Kind::NotRegular: return "not a regular file";
    case Look::Kind::TooLarge:
        return "larger than --max-size (" + std::to_string(look.attributes.size) +
               " bytes, more than " + std::to_string(look.maxSize) + ")";
    case Look::Kind::Writing: return "still held open by its writer";
    case Look::Kind::Gone:
        return look.error.empty() ? "cannot open: no such file" : look.error;
    case Look::Kind::Failed: return look.error.empty() ? "cannot read" : look.error;
    }
    return {};
}

} // namespace taskdrop::tool
