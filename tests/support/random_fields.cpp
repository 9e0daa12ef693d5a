#include "random_fields.hpp"

#include "test_support.hpp"

#include <cstring>

namespace testsupport {

double RandomReal(std::mt19937_64 &rng, bool nearDecimals, int lowExponent,
                  int highExponent) {
    std::uint64_t bits = rng();
    if (nearDecimals) {
        std::uniform_int_distribution<int> exponent(lowExponent, highExponent);
        bits = (bits & 0x800FFFFFFFFFFFFFull) |
               (static_cast<std::uint64_t>(1023 + exponent(rng)) << 52);
    }
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

std::string RandomText(std::mt19937 &rng, TextKind kind, int maxLength) {
    static const char *const kRecordPieces[] = {
        ";",   "\r\n", "\r",   "\n",    "1.50000", "0.063", "-7",
        "NAN", "INF",  "-INF", "1E020", "1E20",    "0",     "x"};
    const std::string sample = NonAsciiSample();
    std::string t;
    const int length = static_cast<int>(rng() % static_cast<unsigned>(maxLength));
    for (int i = 0; i < length; ++i) {
        switch (kind) {
        case TextKind::AnyByte: t += static_cast<char>(1 + rng() % 255); break;
        case TextKind::Ascii: t += static_cast<char>(1 + rng() % 127); break;
        case TextKind::CodePage:
            t += i % 3 == 0 ? sample
                            : std::string(1, static_cast<char>('a' + rng() % 26));
            break;
        case TextKind::RecordLike:
            t += kRecordPieces[rng() % (sizeof kRecordPieces / sizeof *kRecordPieces)];
            break;
        }
    }
    return t;
}

} // namespace testsupport
