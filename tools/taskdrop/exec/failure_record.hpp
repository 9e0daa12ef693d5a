// NAME.error.json beside a failed task (in DIR/failed/ or --failed FDIR):
// why it failed, how often it was tried, how its last attempt ended, the
// end of what that attempt wrote to standard error, and when.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace taskdrop::tool {

// The record's name beside the task file it explains.
std::string FailureRecordPath(const std::string &taskPath);

struct FailureRecord {
    std::string file;                  // the task file, where it is now
    std::optional<std::int64_t> count; // the task's count
    std::string error;                 // why, in words
    unsigned attempts = 0;             // attempts begun
    std::optional<int> exitStatus;     // of the last attempt, if it exited
    std::optional<int> signal;         // the signal that ended it, if one did
    bool timedOut = false;             // killed at --timeout
    std::string stderrTail;            // the last 4 KiB of its standard error
    // Wall-clock nanoseconds; 0 where this consumer did not see it (an
    // attempt of another consumer, taken back).
    std::int64_t firstStartedNs = 0, lastStartedNs = 0, lastEndedNs = 0, failedNs = 0;
    std::string host; // the consumer that failed it
    std::int64_t pid = 0;
};

// One JSON object: {"file":…,"count":…,"error":…,"attempts":…,"exit":…,
// "signal":…,"timedOut":…,"stderr":…,"firstStarted":…,"lastStarted":…,
// "lastEnded":…,"failed":…,"host":…,"pid":…}, times in UTC
// (2026-06-01T12:00:00.000Z) or null.
std::string FailureRecordJson(const FailureRecord &record);

// Wall-clock nanoseconds as 2026-06-01T12:00:00.000Z.
std::string UtcText(std::int64_t wallNs);

} // namespace taskdrop::tool
