// One line that says what a consumer has done, for people: watch's end of
// --once, and wherever else it is told.
#pragma once

#include "watch/stats.hpp"

#include <cstdint>
#include <string>

namespace taskdrop::tool {

// "3 taken, 1 abandoned, 0 errors, 0 still being written, in 0.25 s
// (12/s)", and with --exec what the commands did, and the claims lost to
// other consumers where there were any; errors count the files that are no
// task and the folders lost.
std::string SummaryLine(const ConsumerStats &stats, std::int64_t elapsedMs);

} // namespace taskdrop::tool
