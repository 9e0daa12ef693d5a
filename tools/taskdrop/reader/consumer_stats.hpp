// What a consumer has done and what it sees waiting: read by watch's
// summary, its service status and its metrics. Counters only grow; gauges
// describe the folders as the last pass left them.
#pragma once

#include <cstdint>
#include <optional>

namespace taskdrop::tool {

struct ConsumerStats {
    // Counters over the consumer's life.
    std::uint64_t taken = 0;       // tasks handed on (printed, or to --exec)
    std::uint64_t abandoned = 0;   // writers' leftovers reported
    std::uint64_t errors = 0;      // files under task names that are no task,
                                   // or whose texts do not decode
    std::uint64_t claimsLost = 0;  // files another consumer took first
    std::uint64_t foldersLost = 0; // watched or claim folders that went away
    // watch --exec:
    std::uint64_t done = 0;      // commands that succeeded, their tasks done
    std::uint64_t failed = 0;    // tasks kept aside after their last attempt
    std::uint64_t retried = 0;   // failed attempts to be tried again
    std::uint64_t reclaimed = 0; // tasks taken back from dead owners
    std::uint64_t lost = 0;      // tasks held that another consumer took back
    // Gauges, as of the end of the last pass.
    std::uint64_t waiting = 0; // task files seen and not (yet) ready
    // The smallest count among the waiting files: its age is the oldest.
    std::optional<std::int64_t> oldestWaitingCount;
    std::uint64_t inProgress = 0; // tasks this consumer holds in progress
    std::uint64_t running = 0;    // their commands running now
};

} // namespace taskdrop::tool
