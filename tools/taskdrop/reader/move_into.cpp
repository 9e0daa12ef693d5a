#include "move_into.hpp"

#include <limits>

namespace taskdrop::tool {

MoveResult MoveInto(FolderSystem &system, const std::string &from,
                    const std::string &dir, const std::string &leaf, std::string &to,
                    std::string &error) {
    for (unsigned n = 0;; ++n) {
        to = system.join(dir, n == 0 ? leaf : leaf + "." + std::to_string(n));
        const MoveResult r = system.moveNoReplace(from, to, error);
        if (r != MoveResult::Exists) return r;
        if (n == std::numeric_limits<unsigned>::max()) {
            error = "no free name in " + dir;
            return MoveResult::Failed;
        }
    }
}

} // namespace taskdrop::tool
