// What a consumer has done and what it sees waiting: read by watch's
// summary, its service status and its metrics. Counters only grow; gauges
// describe the folders as the last pass left them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace taskdrop::tool {

// How long tasks took from their writer's close (the file's modification
// time) to being handed on, counted in buckets of seconds as a Prometheus
// histogram counts them.
struct LatencyHistogram {
    static constexpr std::array<double, 14> kBounds = {
        0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 60};
    // counts[i]: the observations of at most kBounds[i] seconds and more
    // than the bound before; counts.back(): those above every bound.
    std::array<std::uint64_t, kBounds.size() + 1> counts{};
    std::uint64_t count = 0;
    double sumSeconds = 0;

    void observe(double seconds) {
        if (seconds < 0) seconds = 0; // a writer's clock ahead of ours
        std::size_t i = 0;
        while (i < kBounds.size() && seconds > kBounds[i])
            ++i;
        ++counts[i];
        ++count;
        sumSeconds += seconds;
    }
};

struct ConsumerStats {
    // Counters over the consumer's life.
    std::uint64_t taken = 0;       // tasks handed on (printed, or to --exec)
    std::uint64_t abandoned = 0;   // writers' leftovers reported
    std::uint64_t errors = 0;      // files under task names that are no task,
                                   // or whose texts do not decode
    std::uint64_t claimsLost = 0;  // files another consumer took first
    std::uint64_t foldersLost = 0; // watched or claim folders that went away
    LatencyHistogram closeToEmit;  // of the tasks taken
    // watch --exec:
    std::uint64_t done = 0;      // commands that succeeded, their tasks done
    std::uint64_t failed = 0;    // tasks kept aside after their last attempt
    std::uint64_t retried = 0;   // failed attempts to be tried again
    std::uint64_t reclaimed = 0; // tasks taken back from dead owners
    std::uint64_t lost = 0;      // tasks held that another consumer took back
    // Gauges, as of the end of the last pass.
    std::uint64_t waiting = 0;      // task files seen and not (yet) taken
    std::uint64_t beingWritten = 0; // of them, still written or settling
    // The smallest count among the waiting files: its age is the oldest.
    std::optional<std::int64_t> oldestWaitingCount;
    std::uint64_t inProgress = 0; // tasks this consumer holds in progress
    std::uint64_t running = 0;    // their commands running now
    // Left in progress by a stop (their commands ended, or not yet run),
    // for the next consumer to take back.
    std::uint64_t leftInProgress = 0;
    std::uint64_t retrying = 0; // of them, waiting to be tried again
    // A drain's progress: the task files settled so far (taken, set aside,
    // lost to another consumer, reported), and those plus the ones waiting
    // as of the last scan.
    std::uint64_t progressTotal = 0;
    std::uint64_t progressDone = 0;
};

} // namespace taskdrop::tool
