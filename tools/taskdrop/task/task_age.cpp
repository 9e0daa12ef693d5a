#include "task/task_age.hpp"

#include "platform.hpp"
#include "task_file.hpp"

namespace taskdrop::tool {

std::optional<std::int64_t> CountNow() {
    LocalTime t;
    if (!SystemPlatform().localTime(t)) return std::nullopt;
    const std::int64_t count = MillisecondCount(t);
    if (count < 0) return std::nullopt;
    return count;
}

} // namespace taskdrop::tool
