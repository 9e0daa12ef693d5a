#include "record.hpp"

#include "platform.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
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

void appendAscii(std::u16string &line, const char *text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        line.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
}

void appendInteger(std::u16string &line, std::int32_t value) {
    char buf[16];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    appendAscii(line, buf, static_cast<std::size_t>(res.ptr - buf));
}

void appendReal(std::u16string &line, double value, int decimals, int exponentDigits) {
    char buf[kRealBufferSize];
    appendAscii(line, buf, FormatReal(value, decimals, exponentDigits, buf));
}

void appendText(Platform &platform, std::u16string &line, const char *text) {
    // A null text gives an empty field.
    if (text != nullptr && !platform.decode(text, line)) throw ConversionError();
}

std::size_t textSize(const char *text) {
    return text == nullptr ? 0 : std::strlen(text);
}

} // namespace

std::size_t FormatReal(double x, int decimals, int exponentDigits,
                       char (&out)[kRealBufferSize]) {
    if (std::isnan(x)) return put(out, "NAN");
    if (std::isinf(x)) return put(out, x < 0 ? "-INF" : "INF");
    if (x == 0) return putZero(out, decimals);

    // The exact value rounded once to 18 significant digits (ties to even):
    // "d.ddddddddddddddddde+XX".
    char sci[40];
    const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(x),
                                   std::chars_format::scientific, kSignificant - 1);
    char digits[kSignificant];
    digits[0] = sci[0];
    std::memcpy(digits + 1, sci + 2, kSignificant - 1);
    int exponent = 0;
    const char *e = sci + kSignificant + 1; // the 'e'
    std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exponent);
    int k = exponent + 1; // digits before the decimal point
    int kept = kSignificant;

    std::size_t n = 0;
    if (std::signbit(x)) out[n++] = '-';

    if (k > kSignificant) {
        // Exponent form: D1[.D2...]E<k-1>.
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

    const int cut = k + decimals;
    if (cut < 0) return putZero(out, decimals);
    if (cut < kSignificant) {
        // Half away from zero, decided by the one digit after the cut.
        const bool up = digits[cut] >= '5';
        kept = cut;
        if (up) {
            int i = kept - 1;
            while (i >= 0 && digits[i] == '9')
                digits[i--] = '0';
            if (i < 0) {
                digits[0] = '1';
                kept = 1;
                ++k;
            } else {
                ++digits[i];
            }
        }
    }
    while (kept > 0 && digits[kept - 1] == '0')
        --kept;
    if (kept == 0) return putZero(out, decimals);

    if (k <= 0) {
        out[n++] = '0';
    } else {
        for (int i = 0; i < k; ++i)
            out[n++] = i < kept ? digits[i] : '0';
    }
    out[n++] = '.';
    int written = 0;
    if (k < 0) {
        for (; written < -k && written < decimals; ++written)
            out[n++] = '0';
    }
    for (int i = k > 0 ? k : 0; i < kept && written < decimals; ++i, ++written)
        out[n++] = digits[i];
    for (; written < decimals; ++written)
        out[n++] = '0';
    return n;
}

std::string FormatTaskRecord(Platform &platform, const TaskFields &f) {
    // Decoding never yields more UTF-16 units than bytes; numbers and
    // separators need at most 8 + 2 * 11 + 4 * 25 units.
    std::u16string line;
    line.reserve(textSize(f.field2) + textSize(f.field3) + textSize(f.field9) + 160);
    appendInteger(line, f.field1);
    line.push_back(u';');
    appendText(platform, line, f.field2);
    line.push_back(u';');
    appendText(platform, line, f.field3);
    line.push_back(u';');
    appendReal(line, f.field4, 5, 1);
    line.push_back(u';');
    appendReal(line, f.field5, 5, 1);
    line.push_back(u';');
    appendReal(line, f.field6, 5, 1);
    line.push_back(u';');
    appendReal(line, f.field7, 3, 3);
    line.push_back(u';');
    appendInteger(line, f.field8);
    line.push_back(u';');
    appendText(platform, line, f.field9);

    std::string bytes;
    if (!platform.encode(line, bytes)) throw ConversionError();
    return bytes;
}

} // namespace taskdrop
