#include "real.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace taskdrop {
namespace {

// Digits kept before the cut at the field's decimals.
constexpr int kSignificant = 18;

std::size_t put(char *out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return text.size();
}

std::size_t putZero(char *out, int decimals) {
    std::size_t n = put(out, "0.");
    for (int i = 0; i < decimals; ++i)
        out[n++] = '0';
    return n;
}

// An unsigned 128-bit number, for exact products of a mantissa and a power
// of five.
struct Wide {
    std::uint64_t high = 0, low = 0;

    Wide shiftedRight(unsigned t) const {
        if (t == 0) return *this;
        if (t >= 64) return Wide{0, t >= 128 ? 0 : high >> (t - 64)};
        return Wide{high >> t, (low >> t) | (high << (64 - t))};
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

Wide Multiply(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
    const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle =
        (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return Wide{p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32),
                (middle << 32) | (p00 & 0xFFFFFFFFu)};
}

// |x| rounded once to 18 significant digits (ties to even), as the integer
// q = D1..D18 and the decimal exponent k (|x| rounds to 0.D1..D18 times
// 10^k), computed exactly in 128-bit integers for 1e-7 <= |x| < 1e18. False
// outside that range.
bool exactSignificand(double x, std::uint64_t &significand, int &k) {
    static constexpr std::uint64_t kPow5[25] = {1ull,
                                                5ull,
                                                25ull,
                                                125ull,
                                                625ull,
                                                3125ull,
                                                15625ull,
                                                78125ull,
                                                390625ull,
                                                1953125ull,
                                                9765625ull,
                                                48828125ull,
                                                244140625ull,
                                                1220703125ull,
                                                6103515625ull,
                                                30517578125ull,
                                                152587890625ull,
                                                762939453125ull,
                                                3814697265625ull,
                                                19073486328125ull,
                                                95367431640625ull,
                                                476837158203125ull,
                                                2384185791015625ull,
                                                11920928955078125ull,
                                                59604644775390625ull};
    constexpr std::uint64_t kLow = 100000000000000000ull; // 10^17
    constexpr std::uint64_t kHigh = 10 * kLow;            // 10^18
    const double a = std::fabs(x);
    if (!(a >= 1e-7 && a < 1e18)) return false;
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const int biased = static_cast<int>(bits >> 52); // normal: 1e-7 is far above
    const std::uint64_t mantissa = (bits & ((1ull << 52) - 1)) | (1ull << 52);
    const int e2 = biased - 1075; // a = mantissa * 2^e2
    // Decimal exponent from the binary one (floor(log10 2^(e2+52)) + 1),
    // corrected below when it is one off.
    k = (((e2 + 52) * 1233) >> 12) + 1;
    static constexpr double kPow10[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                          1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13,
                                          1e14, 1e15, 1e16, 1e17, 1e18};
    if (k >= 0 && k <= 18 && a >= kPow10[k]) ++k; // exact powers: no guess left
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int s = kSignificant - k; // scale by 10^s, 0 <= s <= 24
        if (s < 0 || s > 24) return false;
        // a * 10^s = mantissa * 5^s * 2^(s + e2), held exactly.
        const Wide v = Multiply(mantissa, kPow5[s]);
        const int shift = s + e2;
        std::uint64_t q;
        if (shift >= 0) {
            if (shift > 12 || v.high != 0) return false;
            q = v.low << shift;
        } else {
            if (-shift >= 127) return false;
            const unsigned t = static_cast<unsigned>(-shift);
            const Wide quotient = v.shiftedRight(t);
            if (quotient.high != 0) return false;
            q = quotient.low;
            const bool roundBit = v.bit(t - 1);
            const bool sticky = v.anyBelow(t - 1);
            if (q >= kLow && q < kHigh && roundBit && (sticky || (q & 1) != 0))
                ++q; // ties to even
        }
        if (q >= kHigh && q != kHigh) { // one digit too many: scale down
            ++k;
            continue;
        }
        if (q < kLow) { // one digit too few
            --k;
            continue;
        }
        if (q == kHigh) { // the rounding carried out of the first digit
            q = kLow;
            ++k;
        }
        significand = q;
        return true;
    }
    return false;
}

constexpr std::uint64_t kPow10u[19] = {1ull,
                                       10ull,
                                       100ull,
                                       1000ull,
                                       10000ull,
                                       100000ull,
                                       1000000ull,
                                       10000000ull,
                                       100000000ull,
                                       1000000000ull,
                                       10000000000ull,
                                       100000000000ull,
                                       1000000000000ull,
                                       10000000000000ull,
                                       100000000000000ull,
                                       1000000000000000ull,
                                       10000000000000000ull,
                                       100000000000000000ull,
                                       1000000000000000000ull};

// Writes v in decimal: exactly `width` digits (zero-padded), or as many as
// it has when width is 0. Returns the count.
std::size_t putDecimal(char *out, std::uint64_t v, int width) {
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
std::size_t fixedForm(bool negative, std::uint64_t q, int k, int decimals, char *out) {
    const int cut = k + decimals; // digits retained
    if (cut < 0) return putZero(out, decimals);
    std::uint64_t whole, fraction;
    if (cut < kSignificant) {
        std::uint64_t kept = q / kPow10u[kSignificant - 1 - cut]; // and one more
        const bool up = kept % 10 >= 5;
        kept = kept / 10 + (up ? 1 : 0);
        if (kept == 0) return putZero(out, decimals); // no sign on zero
        whole = kept / kPow10u[decimals];
        fraction = kept % kPow10u[decimals];
    } else if (k >= kSignificant) {
        whole = q;
        fraction = 0;
    } else { // every digit retained: q times 10^(k - 18)
        const int below = kSignificant - k;
        whole = q / kPow10u[below];
        fraction = q % kPow10u[below] * kPow10u[decimals - below];
    }
    std::size_t n = 0;
    if (negative) out[n++] = '-';
    n += putDecimal(out + n, whole, 0);
    out[n++] = '.';
    n += putDecimal(out + n, fraction, decimals);
    return n;
}

} // namespace

std::size_t FormatReal(double x, int decimals, int exponentDigits,
                       char (&out)[kRealBufferSize]) {
    if (std::isnan(x)) return put(out, "NAN");
    if (std::isinf(x)) return put(out, x < 0 ? "-INF" : "INF");
    if (x == 0) return putZero(out, decimals);

    // Below 1e-7 every digit lies beyond the cut, whatever the rounding.
    if (std::fabs(x) < 1e-7 && decimals <= 5) return putZero(out, decimals);

    // The exact value rounded once to 18 significant digits (ties to even),
    // as the integer q = D1..D18, and k, the digits before the decimal point.
    std::uint64_t q = 0;
    int k = 0;
    char digits[kSignificant];
    if (exactSignificand(x, q, k)) {
        putDecimal(digits, q, kSignificant);
    } else {
        // Outside the range of the integer path: "d.ddddddddddddddddde+XX".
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
    if (k <= kSignificant) return fixedForm(std::signbit(x), q, k, decimals, out);

    // Exponent form: D1[.D2...]E<k-1>.
    std::size_t n = 0;
    if (std::signbit(x)) out[n++] = '-';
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

bool ParseReal(std::string_view text, int decimals, int exponentDigits, double &value) {
    if (text == "NAN") {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (text == "INF" || text == "-INF") {
        value = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::infinity();
        return true;
    }
    // Only the characters of the two forms; from_chars would take more
    // ("nan", "inf", "e", a leading "+" never, but blanks never either).
    if (text.empty() || text.size() >= kRealBufferSize) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'E')) return false;
    double nearest = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), nearest,
                                     std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
    // The text is accepted when a double renders to it; the nearest one does
    // unless the text lies on a rounding edge, so its neighbours are tried too.
    char out[kRealBufferSize];
    double candidate = nearest;
    for (int step = 0; step < 3; ++step) {
        if (FormatReal(candidate, decimals, exponentDigits, out) == text.size() &&
            std::memcmp(out, text.data(), text.size()) == 0) {
            value = candidate;
            return true;
        }
        candidate = std::nextafter(candidate, std::numeric_limits<double>::infinity());
    }
    candidate = nearest;
    for (int step = 0; step < 2; ++step) {
        candidate = std::nextafter(candidate, -std::numeric_limits<double>::infinity());
        if (FormatReal(candidate, decimals, exponentDigits, out) == text.size() &&
            std::memcmp(out, text.data(), text.size()) == 0) {
            value = candidate;
            return true;
        }
    }
    return false;
}

} // namespace taskdrop
