// Durations as people read them, for every command's lines.
#pragma once

#include <cstdint>
#include <string>

namespace taskdrop::tool {

// "0.4 s", "12 s", "3 min 20 s", "2 h 5 min".
std::string DurationText(std::int64_t ms);

} // namespace taskdrop::tool
