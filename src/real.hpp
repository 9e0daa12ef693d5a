// Reals as the record writes them: exact decimal rendering, and its inverse.
#pragma once

#include <cstddef>
#include <string_view>

namespace taskdrop {

// Room for the longest rendered real, with a spare byte.
constexpr std::size_t kRealBufferSize = 32;

// Renders a real in fixed point with `decimals` decimals, or in exponent form
// from 10^18 up with at least `exponentDigits` exponent digits. Writes ASCII
// into `out` (no terminator) and returns the number of characters.
std::size_t FormatReal(double x, int decimals, int exponentDigits,
                       char (&out)[kRealBufferSize]);

// Reads a real back from exactly the text FormatReal gives for the same
// `decimals` and `exponentDigits`: true, with a double whose rendering is
// `text`, when there is one; false for anything FormatReal never writes
// ("+1", "-0.00000", a missing or extra decimal, "nan", "1e20", ...).
bool ParseReal(std::string_view text, int decimals, int exponentDigits, double &value);

} // namespace taskdrop
