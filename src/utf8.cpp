#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace taskdrop {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What a byte at or above 0x80 begins: how many trail bytes follow, the
// range of the first of them (the others are 80..BF), and the lead's bits
// of the code point. No trail: no sequence begins with it (trail bytes,
// the overlong leads C0 and C1, and F5..FF). The narrower first ranges keep
// out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
// (F4).
struct Lead {
    int trail;
    unsigned low, high;
    char32_t bits;
};

constexpr Lead LeadOf(unsigned byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF, byte & 0x1F};
    if (byte >= 0xE0 && byte <= 0xEF)
        return {2, byte == 0xE0 ? 0xA0u : 0x80u, byte == 0xED ? 0x9Fu : 0xBFu,
                byte & 0x0F};
    if (byte >= 0xF0 && byte <= 0xF4)
        return {3, byte == 0xF0 ? 0x90u : 0x80u, byte == 0xF4 ? 0x8Fu : 0xBFu,
                byte & 0x07};
    return {0, 0, 0, 0};
}

// The same for the bytes 80..FF, looked up by the decoder. The check below
// calls LeadOf instead: on its runs of ASCII and short sequences the
// comparisons are faster than a load.
constexpr std::array<Lead, 128> kLeads = [] {
    std::array<Lead, 128> leads{};
    for (unsigned byte = 0x80; byte < 0x100; ++byte)
        leads[byte - 0x80] = LeadOf(byte);
    return leads;
}();

// One sequence from a byte at or above 0x80: its length (the maximal
// subpart when it is ill-formed) and its code point (U+FFFD when it is
// ill-formed).
struct Sequence {
    std::size_t length;
    char32_t codePoint;
};

Sequence ReadSequence(const unsigned char *p, const unsigned char *end) {
    const Lead &lead = kLeads[*p - 0x80];
    if (lead.trail == 0) return {1, kReplacement};
    // The trail bytes there are room for, each in its range.
    const std::ptrdiff_t room = std::min<std::ptrdiff_t>(lead.trail, end - p - 1);
    char32_t cp = lead.bits;
    unsigned low = lead.low, high = lead.high;
    std::ptrdiff_t got = 0;
    for (; got < room; ++got) {
        const unsigned c = p[1 + got];
        if (c < low || c > high) break;
        cp = (cp << 6) | (c & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return {static_cast<std::size_t>(1 + got), got == lead.trail ? cp : kReplacement};
}

void PushUnits(std::u16string &out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

} // namespace

void DecodeUtf8(std::string_view bytes, std::u16string &out) {
    out.reserve(out.size() + bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        if (*p < 0x80) {
            out.push_back(static_cast<char16_t>(*p++));
            continue;
        }
        const Sequence sequence = ReadSequence(p, end);
        PushUnits(out, sequence.codePoint);
        p += sequence.length;
    }
}

bool IsWellFormedUtf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII eight bytes at a time.
        std::uint64_t word;
        while (end - p >= 8 &&
               (std::memcpy(&word, p, 8), (word & 0x8080808080808080ull) == 0))
            p += 8;
        if (p == end) break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Lead lead = LeadOf(*p);
        if (lead.trail == 0 || end - p <= lead.trail) return false;
        unsigned low = lead.low, high = lead.high;
        for (int i = 1; i <= lead.trail; ++i, low = 0x80, high = 0xBF)
            if (p[i] < low || p[i] > high) return false;
        p += lead.trail + 1;
    }
    return true;
}

void EncodeUtf8(std::u16string_view units, std::string &out) {
    out.clear();
    out.reserve(units.size() + units.size() / 2);
    const std::size_t n = units.size();
    for (std::size_t i = 0; i < n; ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
}

} // namespace taskdrop
