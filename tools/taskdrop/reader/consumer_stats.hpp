// What a consumer has done and what it sees waiting: read by watch's
// summary, its service status and its metrics. Counters only grow; gauges
// describe the folders as the last pass left them.
#pragma once

#include <cstdint>
#include <optional>

namespace taskdrop::tool {

struct ConsumerStats {
    // Counters over the consumer's life.
    std::uint64_t taken = 0;       // tasks handed on (printed, or done)
    std::uint64_t abandoned = 0;   // writers' leftovers reported
    std::uint64_t errors = 0;      // files under task names that are no task,
                                   // or whose texts do not decode
    std::uint64_t claimsLost = 0;  // files another consumer took first
    std::uint64_t foldersLost = 0; // watched or claim folders that went away
    // Gauges, as of the end of the last pass.
    std::uint64_t waiting = 0; // task files seen and not (yet) ready
    // The smallest count among the waiting files: its age is the oldest.
    std::optional<std::int64_t> oldestWaitingCount;
};

} // namespace taskdrop::tool
