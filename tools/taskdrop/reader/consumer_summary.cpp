#include "consumer_summary.hpp"

#include <cstdio>

namespace taskdrop::tool {

std::string SummaryLine(const ConsumerStats &stats, std::int64_t elapsedMs) {
    const auto errors = stats.errors + stats.foldersLost;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  static_cast<double>(elapsedMs) / 1000);
    return std::to_string(stats.taken) + " taken, " + std::to_string(stats.abandoned) +
           " abandoned, " + std::to_string(errors) +
           (errors == 1 ? " error, " : " errors, ") + std::to_string(stats.waiting) +
           " still being written, in " + seconds + " s";
}

} // namespace taskdrop::tool
