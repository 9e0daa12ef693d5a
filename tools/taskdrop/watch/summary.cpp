#include "watch/summary.hpp"

#include <algorithm>
#include <cstdio>

namespace taskdrop::tool {

std::string SummaryLine(const ConsumerStats &stats, std::int64_t elapsedMs) {
    const auto errors = stats.errors + stats.foldersLost;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  static_cast<double>(elapsedMs) / 1000);
    // Still being written: what a writer holds (or settles); the rest of
    // what waits was not taken yet (no room for it, a stop).
    const std::uint64_t writing = std::min(stats.beingWritten, stats.waiting);
    std::string line = std::to_string(stats.taken) + " taken, " +
                       std::to_string(stats.abandoned) + " abandoned, " +
                       std::to_string(errors) +
                       (errors == 1 ? " error, " : " errors, ") +
                       std::to_string(writing) + " still being written, ";
    if (stats.waiting > writing)
        line += std::to_string(stats.waiting - writing) + " waiting, ";
    line += std::string("in ") + seconds + " s";
    if (elapsedMs > 0 && stats.taken > 0) {
        // Whole tasks a second, or tenths below ten.
        const double rate =
            static_cast<double>(stats.taken) * 1000 / static_cast<double>(elapsedMs);
        char text[32];
        std::snprintf(text, sizeof text, rate < 10 ? " (%.1f/s)" : " (%.0f/s)", rate);
        line += text;
    }
    // With --exec: what the commands did, and what waits to be tried again.
    if (stats.done > 0 || stats.failed > 0 || stats.retried > 0)
        line += "; " + std::to_string(stats.done) + " done, " +
                std::to_string(stats.failed) + " failed, " +
                std::to_string(stats.retrying) + " to try again";
    if (stats.leftInProgress > 0)
        line += "; " + std::to_string(stats.leftInProgress) +
                (stats.leftInProgress == 1 ? " task" : " tasks") +
                " left in progress by the stop, for the next watch to take back";
    if (stats.claimsLost > 0)
        line += "; " + std::to_string(stats.claimsLost) + " taken by other consumers";
    return line;
}

} // namespace taskdrop::tool
