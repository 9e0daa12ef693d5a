// Random reals and texts for the record's tests: the draws that reach every
// rendering rule, and texts that hold separators and line ends.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace testsupport {

// A double from a random bit pattern: over all patterns, or (nearDecimals)
// with a binary exponent in [lowExponent, highExponent], where the digits
// fall at the decimals. Draws `rng` once, or twice when nearDecimals.
double RandomReal(std::mt19937_64 &rng, bool nearDecimals, int lowExponent = -40,
                  int highExponent = 80);

// The kinds of random text: any byte but zero, ASCII only, characters
// well-formed in the code page in force (NonAsciiSample) among letters, and
// pieces that look like the record's numbers and separators (";", CR LF,
// "1.50000", "-7", ...).
enum class TextKind { AnyByte, Ascii, CodePage, RecordLike };

// A text of up to maxLength pieces of the kind.
std::string RandomText(std::mt19937 &rng, TextKind kind, int maxLength = 40);

} // namespace testsupport
