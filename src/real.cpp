#include "real.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace taskdrop {
namespace {

// Digits kept before the cut at the field's decimals.
constexpr int kSignificant = 18;

std::size_t Put(char *out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return text.size();
}

std::size_t PutZero(char *out, int decimals) {
    std::size_t n = Put(out, "0.");
    for (int i = 0; i < decimals; ++i)
        out[n++] = '0';
    return n;
}

// Powers of 5 and of 10 as exact integers.
template <std::size_t N>
constexpr std::array<std::uint64_t, N> PowersOf(std::uint64_t base) {
    std::array<std::uint64_t, N> powers{};
    powers[0] = 1;
    for (std::size_t i = 1; i < N; ++i)
        powers[i] = powers[i - 1] * base;
    return powers;
}
constexpr auto kPow5 = PowersOf<25>(5);   // up to 5^24
constexpr auto kPow10 = PowersOf<19>(10); // up to 10^18

// An unsigned 128-bit integer, for exact products of a mantissa and a power
// of five.
struct UInt128 {
    std::uint64_t high = 0, low = 0;

    UInt128 shiftedRight(unsigned t) const {
        if (t == 0) return *this;
        if (t >= 64) return UInt128{0, t >= 128 ? 0 : high >> (t - 64)};
        return UInt128{high >> t, (low >> t) | (high << (64 - t))};
    }
    bool bit(unsigned i) const {
        return ((i >= 64 ? high >> (i - 64) : low >> i) & 1) != 0;
    }
    // True when any of the bits below bit i is set.
    bool anyBelow(unsigned i) const {
        if (i == 0) return false;
        if (i <= 64) return (low & (i == 64 ? ~0ull : (1ull << i) - 1)) != 0;
        return low != 0 || (high & ((1ull << (i - 64)) - 1)) != 0;
    }
};

UInt128 FullProduct(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
    const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle =
        (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return UInt128{p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32),
                   (middle << 32) | (p00 & 0xFFFFFFFFu)};
}

// The 18-digit significands: 10^17 <= q < 10^18.
constexpr std::uint64_t kLowSignificand = kPow10[kSignificant - 1];
constexpr std::uint64_t kHighSignificand = kPow10[kSignificant];

// A positive normal double as mantissa * 2^exponent, the mantissa with its
// leading bit.
struct BinaryParts {
    std::uint64_t mantissa;
    int exponent;
};

BinaryParts BinaryPartsOf(double a) {
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const int biased = static_cast<int>(bits >> 52);
    return {(bits & ((1ull << 52) - 1)) | (1ull << 52), biased - 1075};
}

// The number of digits before the point of a = parts (0.D1D2... times
// 10^k), from the binary exponent (floor(log10 2^(e + 52)) + 1), exact at
// powers of ten and otherwise at most one off.
int DecimalExponentGuess(double a, const BinaryParts &parts) {
    int k = (((parts.exponent + 52) * 1233) >> 12) + 1;
    if (k >= 0 && k <= kSignificant && a >= static_cast<double>(kPow10[k])) ++k;
    return k;
}

// a * 10^s = mantissa * 5^s * 2^(s + e), as an integer for 0 <= s <= 24:
// exact when the power of two is not negative; otherwise cut, and rounded
// (ties to even) when the result has 18 digits. False when it does not fit
// in 64 bits.
bool ScaledToInteger(const BinaryParts &parts, int s, std::uint64_t &q) {
    const UInt128 v = FullProduct(parts.mantissa, kPow5[s]);
    const int shift = s + parts.exponent;
    if (shift >= 0) {
        if (shift > 12 || v.high != 0) return false;
        q = v.low << shift;
        return true;
    }
    if (-shift >= 127) return false;
    const unsigned t = static_cast<unsigned>(-shift);
    const UInt128 quotient = v.shiftedRight(t);
    if (quotient.high != 0) return false;
    q = quotient.low;
    const bool roundBit = v.bit(t - 1);
    const bool sticky = v.anyBelow(t - 1);
    if (q >= kLowSignificand && q < kHighSignificand && roundBit &&
        (sticky || (q & 1) != 0))
        ++q; // ties to even
    return true;
}

// |x| rounded once to 18 significant digits (ties to even), as the integer
// q = D1..D18 and the decimal exponent k (|x| rounds to 0.D1..D18 times
// 10^k), computed exactly in 128-bit integers for 1e-7 <= |x| < 1e18. False
// outside that range.
bool ExactSignificand(double x, std::uint64_t &significand, int &k) {
    const double a = std::fabs(x);
    if (!(a >= 1e-7 && a < 1e18)) return false;
    const BinaryParts parts = BinaryPartsOf(a); // normal: 1e-7 is far above
    k = DecimalExponentGuess(a, parts);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int s = kSignificant - k; // scale by 10^s
        if (s < 0 || s > 24) return false;
        std::uint64_t q;
        if (!ScaledToInteger(parts, s, q)) return false;
        if (q > kHighSignificand) { // one digit too many: scale down
            ++k;
            continue;
        }
        if (q < kLowSignificand) { // one digit too few
            --k;
            continue;
        }
        if (q == kHighSignificand) { // the rounding carried out of the first digit
            q = kLowSignificand;
            ++k;
        }
        significand = q;
        return true;
    }
    return false;
}

// Writes v in decimal: exactly `width` digits (zero-padded), or as many as
// it has when width is 0. Returns the count.
std::size_t PutDecimal(char *out, std::uint64_t v, int width) {
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width)
        tmp[n++] = '0';
    for (int i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    return static_cast<std::size_t>(n);
}

// The fixed-point form from the 18-digit significand q with exponent k
// (k <= 18): cut at `decimals`, half away from zero on the next digit.
std::size_t FixedForm(bool negative, std::uint64_t q, int k, int decimals, char *out) {
    const int cut = k + decimals; // digits retained
    if (cut < 0) return PutZero(out, decimals);
    std::uint64_t whole, fraction;
    if (cut < kSignificant) {
        std::uint64_t kept = q / kPow10[kSignificant - 1 - cut]; // and one more
        const bool up = kept % 10 >= 5;
        kept = kept / 10 + (up ? 1 : 0);
        if (kept == 0) return PutZero(out, decimals); // no sign on zero
        whole = kept / kPow10[decimals];
        fraction = kept % kPow10[decimals];
    } else if (k >= kSignificant) {
        whole = q;
        fraction = 0;
    } else { // every digit retained: q times 10^(k - 18)
        const int below = kSignificant - k;
        whole = q / kPow10[below];
        fraction = q % kPow10[below] * kPow10[decimals - below];
    }
    std::size_t n = 0;
    if (negative) out[n++] = '-';
    n += PutDecimal(out + n, whole, 0);
    out[n++] = '.';
    n += PutDecimal(out + n, fraction, decimals);
    return n;
}

// |x| rounded once to 18 significant digits where the integer path does not
// reach, from the standard library's "d.ddddddddddddddddde+XX": the digits,
// the same as the integer q, and k.
void ScientificSignificand(double x, char (&digits)[kSignificant], std::uint64_t &q,
                           int &k) {
    char sci[40];
    const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(x),
                                   std::chars_format::scientific, kSignificant - 1);
    digits[0] = sci[0];
    std::memcpy(digits + 1, sci + 2, kSignificant - 1);
    std::from_chars(digits, digits + kSignificant, q);
    int exponent = 0;
    const char *e = sci + kSignificant + 1; // the 'e'
    std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exponent);
    k = exponent + 1;
}

// The exponent form from the 18 significant digits with exponent k
// (k > 18): D1[.D2...]E<k-1>, trailing zeros dropped, the exponent padded
// to `exponentDigits` digits.
std::size_t ExponentForm(bool negative, const char (&digits)[kSignificant], int k,
                         int exponentDigits, char *out) {
    std::size_t n = 0;
    if (negative) out[n++] = '-';
    int kept = kSignificant;
    while (kept > 1 && digits[kept - 1] == '0')
        --kept;
    out[n++] = digits[0];
    if (kept > 1) {
        out[n++] = '.';
        for (int i = 1; i < kept; ++i)
            out[n++] = digits[i];
    }
    out[n++] = 'E';
    char exp[8];
    const auto er = std::to_chars(exp, exp + sizeof exp, k - 1);
    for (auto len = er.ptr - exp; len < exponentDigits; ++len)
        out[n++] = '0';
    for (const char *c = exp; c != er.ptr; ++c)
        out[n++] = *c;
    return n;
}

// "NAN", "INF" and "-INF", spelled only as the renderer spells them.
bool ParseSpecial(std::string_view text, double &value) {
    if (text == "NAN") {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (text == "INF" || text == "-INF") {
        value = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::infinity();
        return true;
    }
    return false;
}

// Only the characters of the two forms; from_chars would take more ("nan",
// "inf", "e", a leading "+" never, but blanks never either).
bool HasRealCharacters(std::string_view text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'E')) return false;
    return true;
}

// The double `steps` doubles above x (below, for a negative count).
double Neighbour(double x, int steps) {
    const double toward =
        (steps < 0 ? -1 : 1) * std::numeric_limits<double>::infinity();
    for (int i = 0; i < std::abs(steps); ++i)
        x = std::nextafter(x, toward);
    return x;
}

bool RendersAs(double x, int decimals, int exponentDigits, std::string_view text) {
    char out[kRealBufferSize];
    return FormatReal(x, decimals, exponentDigits, out) == text.size() &&
           std::memcmp(out, text.data(), text.size()) == 0;
}

} // namespace

std::size_t FormatReal(double x, int decimals, int exponentDigits,
                       char (&out)[kRealBufferSize]) {
    if (std::isnan(x)) return Put(out, "NAN");
    if (std::isinf(x)) return Put(out, x < 0 ? "-INF" : "INF");
    if (x == 0) return PutZero(out, decimals);

    // Below 1e-7 every digit lies beyond the cut, whatever the rounding.
    if (std::fabs(x) < 1e-7 && decimals <= 5) return PutZero(out, decimals);

    // The exact value rounded once to 18 significant digits (ties to even),
    // as the integer q = D1..D18, and k, the digits before the decimal point.
    std::uint64_t q = 0;
    int k = 0;
    char digits[kSignificant]; // D1..D18, for the exponent form
    const bool exact = ExactSignificand(x, q, k);
    if (!exact) ScientificSignificand(x, digits, q, k);
    if (k <= kSignificant) return FixedForm(std::signbit(x), q, k, decimals, out);
    if (exact) PutDecimal(digits, q, kSignificant);
    return ExponentForm(std::signbit(x), digits, k, exponentDigits, out);
}

bool ParseReal(std::string_view text, int decimals, int exponentDigits, double &value) {
    if (ParseSpecial(text, value)) return true;
    if (text.empty() || text.size() >= kRealBufferSize || !HasRealCharacters(text))
        return false;
    double nearest = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), nearest,
                                     std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
    // The text is accepted when a double renders to it; the nearest one does
    // unless the text lies on a rounding edge, so its neighbours are tried
    // too: two above, then two below.
    for (const int step : {0, 1, 2, -1, -2}) {
        const double candidate = Neighbour(nearest, step);
        if (RendersAs(candidate, decimals, exponentDigits, text)) {
            value = candidate;
            return true;
        }
    }
    return false;
}

} // namespace taskdrop
