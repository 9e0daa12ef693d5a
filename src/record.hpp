// The task record line: nine fields joined by ";".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace taskdrop {

class Platform;

struct TaskFields {
    std::int32_t field1 = 0;
    const char *field2 = nullptr;
    const char *field3 = nullptr;
    double field4 = 0;
    double field5 = 0;
    double field6 = 0;
    double field7 = 0;
    std::int32_t field8 = 0;
    const char *field9 = nullptr;
};

// Room for the longest rendered real, with a spare byte.
constexpr std::size_t kRealBufferSize = 32;

// Renders a real in fixed point with `decimals` decimals, or in exponent form
// from 10^18 up with at least `exponentDigits` exponent digits. Writes ASCII
// into `out` (no terminator) and returns the number of characters.
std::size_t FormatReal(double x, int decimals, int exponentDigits,
                       char (&out)[kRealBufferSize]);

// Renders the record line in the ANSI code page, without a line end.
// Throws std::bad_alloc when memory runs out.
std::string FormatTaskRecord(Platform &platform, const TaskFields &fields);

} // namespace taskdrop
