// watch --metrics FILE: the consumer's counters and gauges in Prometheus'
// text exposition format, written as node exporter's textfile collector
// wants its files: into a temporary file in the same folder, then renamed
// over FILE, so that a scrape never reads half a file.
#pragma once

#include "watch/stats.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace taskdrop::tool {

// The exposition of `stats`, every series labelled consumer="`consumer`";
// `oldestAgeMs` is the oldest waiting task's age (none: nothing waits).
std::string MetricsText(const ConsumerStats &stats, const std::string &consumer,
                        std::optional<std::int64_t> oldestAgeMs);

// The label for a metrics file: its name without the folder and ".prom".
std::string MetricsConsumerName(const std::string &path);

// Writes `text` to `path` by way of a temporary file beside it and a
// rename; false with `error`, and then no temporary file is left.
bool WriteFileAtomically(const std::string &path, const std::string &text,
                         std::string &error);

} // namespace taskdrop::tool
