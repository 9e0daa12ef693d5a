// What watch says of itself, one line each: on standard error when it
// starts (its folders, how it tells each file complete, what it does with
// a task), and to the service manager every interval (what it has done and
// what waits). What it did, at the end: watch/summary.hpp.
#pragma once

#include "watch/consumer.hpp"
#include "watch/stats.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace taskdrop::tool {

class FolderSystem;

// "watching FOLDER (RULE), ...; claiming into DIR": each folder with the
// way its files are known to be complete (a lease, share modes, or so many
// milliseconds of settling), then what is done with each task: with
// --exec, the `command` run for it, `jobs` at once.
std::string StartupLine(const ConsumerOptions &options, FolderSystem &system,
                        const std::string &command = {}, std::size_t jobs = 1);

// "taken N, waiting N (N being written), oldest AGE", and the counts of
// failures and of tasks in progress where there are any.
std::string StatusLine(const ConsumerStats &stats,
                       std::optional<std::int64_t> oldestAgeMs);

} // namespace taskdrop::tool
