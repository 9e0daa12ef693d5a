// The task record line: nine fields joined by ";".
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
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

// A text or the line could not be converted by the platform; the task's
// content would be lost, so the call must not report success.
class ConversionError : public std::runtime_error {
  public:
    ConversionError() : std::runtime_error("code-page conversion failed") {}
};

// Renders the record line in the ANSI code page, without a line end.
// Throws std::bad_alloc when memory runs out and ConversionError when a
// conversion fails.
std::string FormatTaskRecord(Platform &platform, const TaskFields &fields);

} // namespace taskdrop
