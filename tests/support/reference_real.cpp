#include "reference_real.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace testsupport {
namespace {

// Unsigned big integer in base 10^9, least significant limb first.
class Decimal {
  public:
    explicit Decimal(std::uint64_t v) {
        do {
            limbs_.push_back(static_cast<std::uint32_t>(v % kBase));
            v /= kBase;
        } while (v != 0);
    }
    void multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (auto &limb : limbs_) {
            const std::uint64_t p = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(p % kBase);
            carry = p / kBase;
        }
        while (carry != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
            carry /= kBase;
        }
    }
    std::string digits() const {
        std::string s = std::to_string(limbs_.back());
        char buf[16];
        for (auto it = limbs_.rbegin() + 1; it != limbs_.rend(); ++it) {
            std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(*it));
            s += buf;
        }
        return s;
    }

  private:
    static constexpr std::uint32_t kBase = 1000000000;
    std::vector<std::uint32_t> limbs_;
};

// Adds one unit in the last place of a string of decimal digits; returns
// false when the carry runs off the front (the string then is all zeros).
bool Increment(std::string &digits) {
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return true;
        }
        *it = '0';
    }
    return false;
}

std::string Zero(int decimals) {
    return "0." + std::string(decimals, '0');
}

} // namespace

std::string ReferenceReal(double x, int decimals, int exponentDigits) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0x7FF) return mantissa != 0 ? "NAN" : negative ? "-INF" : "INF";
    if (biased == 0 && mantissa == 0) return Zero(decimals);
    int exp2 = biased == 0 ? -1074 : biased - 1075;
    if (biased != 0) mantissa |= std::uint64_t{1} << 52;

    // |x| = mantissa * 2^exp2 = 0.S * 10^point, exactly.
    Decimal n(mantissa);
    int point;
    if (exp2 >= 0) {
        for (int e = exp2; e > 0; e -= std::min(e, 29))
            n.multiply(std::uint32_t{1} << std::min(e, 29));
        point = 0;
    } else {
        for (int e = -exp2; e > 0; e -= std::min(e, 13)) {
            std::uint32_t f = 1;
            for (int i = 0; i < std::min(e, 13); ++i)
                f *= 5;
            n.multiply(f);
        }
        point = exp2;
    }
    std::string s = n.digits();
    point += static_cast<int>(s.size());

    // Round once to 18 significant digits, ties to even.
    if (s.size() > 18) {
        const std::string rest = s.substr(18);
        s.resize(18);
        const bool aboveHalf =
            rest[0] > '5' ||
            (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos);
        const bool tie = rest[0] == '5' && !aboveHalf;
        if (aboveHalf || (tie && (s[17] - '0') % 2 == 1)) {
            if (!Increment(s)) {
                s = "1" + s.substr(1);
                ++point;
            }
        }
    }
    s.erase(s.find_last_not_of('0') + 1);

    const std::string sign = negative ? "-" : "";
    if (point > 18) {
        std::string exp = std::to_string(point - 1);
        if (static_cast<int>(exp.size()) < exponentDigits)
            exp.insert(0, exponentDigits - exp.size(), '0');
        return sign + s.substr(0, 1) + (s.size() > 1 ? "." + s.substr(1) : "") + "E" +
               exp;
    }

    // Lay the digits out around the decimal point, then cut the fraction at
    // the field's decimals, half away from zero on the next digit.
    std::string whole, fraction;
    if (point > 0) {
        whole = s.substr(0, std::min<std::size_t>(s.size(), point));
        whole.resize(point, '0');
        fraction = s.size() > static_cast<std::size_t>(point) ? s.substr(point) : "";
    } else {
        fraction = std::string(-point, '0') + s;
    }
    fraction.resize(decimals + 1, '0');
    const bool up = fraction[decimals] >= '5';
    fraction.resize(decimals);
    std::string all = whole + fraction;
    if (up && !Increment(all)) all = "1" + all;
    if (all.find_first_not_of('0') == std::string::npos) return Zero(decimals);
    std::string intPart = all.substr(0, all.size() - decimals);
    intPart.erase(0, std::min(intPart.find_first_not_of('0'), intPart.size()));
    if (intPart.empty()) intPart = "0";
    return sign + intPart + "." + all.substr(all.size() - decimals);
}

} // namespace testsupport
