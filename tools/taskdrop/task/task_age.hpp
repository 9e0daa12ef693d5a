// How old a task is, from its count: the milliseconds the local clock has
// counted since then (as the writer counts them), so that the age needs no
// file times, which a share's server may set by a clock of its own.
#pragma once

#include <cstdint>
#include <optional>

namespace taskdrop::tool {

// The count the local clock gives now; none when it cannot be read.
std::optional<std::int64_t> CountNow();

// The age of a task of `count` when the clock counts `now` (never below 0).
inline std::int64_t AgeMs(std::int64_t count, std::int64_t now) {
    return now > count ? now - count : 0;
}

} // namespace taskdrop::tool
