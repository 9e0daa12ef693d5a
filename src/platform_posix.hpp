// What the POSIX implementation of the seam adds for its own tests.
#pragma once

#include "platform.hpp"

#include <cstdint>

namespace taskdrop {

// The local reading, in the process's time zone, of a wall-clock value in
// seconds since 1970-01-01 00:00:00 UTC and nanoseconds within the second;
// false when the C library cannot convert it.
bool LocalTimeAt(std::int64_t seconds, long nanoseconds, LocalTime &out);

} // namespace taskdrop
