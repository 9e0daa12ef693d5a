// The UTF-8 code page of the POSIX build.
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace {

using taskdrop::DecodeUtf8;
using taskdrop::EncodeUtf8;

std::string RoundTrip(const std::string &bytes) {
    std::u16string units;
    DecodeUtf8(bytes, units);
    std::string out;
    EncodeUtf8(units, out);
    return out;
}

TEST(Utf8, WellFormedTextPassesByteForByte) {
    for (const std::string s :
         {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
          "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xC2\x80\xDF\xBF"})
        EXPECT_EQ(RoundTrip(s), s);
}

TEST(Utf8, EachIllFormedSequenceBecomesOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"\x80", r},                         // lone trail byte
        {"a\xC3", "a" + r},                  // truncated at the end
        {"\xE2\x82z", r + "z"},              // truncated before ASCII
        {"\xC0\xAF", r + r},                 // overlong: lead never valid
        {"\xED\xA0\x80", r + r + r},         // surrogate: E D then bad trail
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xF0\x9F\x98", r},                 // one maximal subpart
        {"\xFF\xFE", r + r},
        // Overlong forms: each byte on its own.
        {"\xC1\xBF", r + r},
        {"\xE0\x80\xAF", r + r + r},
        {"\xE0\x9F\xBF", r + r + r},
        {"\xF0\x80\x80\xAF", r + r + r + r},
        {"\xF0\x8F\xBF\xBF", r + r + r + r},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

// Well-formed exactly when decoding and encoding give the bytes back, and
// otherwise the round trip shows a replacement.
class RoundTripCheck {
  public:
    void operator()(std::string_view s) {
        units_.clear();
        DecodeUtf8(s, units_);
        EncodeUtf8(units_, back_);
        const bool unchanged = back_ == s;
        const bool claimed = taskdrop::IsWellFormedUtf8(s);
        if (claimed == unchanged &&
            (unchanged || back_.find("\xEF\xBF\xBD") != std::string::npos))
            return;
        if (++wrong_ <= 10) {
            std::string hex;
            for (const unsigned char c : s)
                hex += " " + std::to_string(c);
            ADD_FAILURE() << "bytes" << hex << ": well-formed " << claimed
                          << ", round trip unchanged " << unchanged;
        }
    }
    int wrong() const { return wrong_; }

  private:
    std::u16string units_;
    std::string back_;
    int wrong_ = 0;
};

TEST(Utf8, WellFormedExactlyWhenTheRoundTripGivesTheBytesBack) {
    RoundTripCheck check;
    char s[4];
    // Every string of one and two bytes, and of three (those that begin
    // with ASCII are that byte and a string of two, so they are left out).
    for (unsigned a = 0; a < 256; ++a) {
        s[0] = static_cast<char>(a);
        check(std::string_view(s, 1));
        for (unsigned b = 0; b < 256; ++b) {
            s[1] = static_cast<char>(b);
            check(std::string_view(s, 2));
            for (unsigned c = 0; c < 256 && a >= 0x80; ++c) {
                s[2] = static_cast<char>(c);
                check(std::string_view(s, 3));
            }
        }
    }
    // Four bytes from every lead above EF: every second byte, the edges of
    // the trail range and neighbours outside it for the last two.
    const unsigned edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90,
                              0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (unsigned a = 0xF0; a < 0x100; ++a)
        for (unsigned b = 0; b < 256; ++b)
            for (const unsigned c : edges)
                for (const unsigned d : edges) {
                    s[0] = static_cast<char>(a);
                    s[1] = static_cast<char>(b);
                    s[2] = static_cast<char>(c);
                    s[3] = static_cast<char>(d);
                    check(std::string_view(s, 4));
                }
    EXPECT_EQ(check.wrong(), 0);
}

TEST(Utf8, SupplementaryCharactersCountAsTwoUnits) {
    std::u16string units;
    DecodeUtf8("\xF0\x9F\x98\x80\xC3\xA9", units);
    EXPECT_EQ(units, (std::u16string{0xD83D, 0xDE00, 0xE9}));
}

TEST(Utf8, UnpairedSurrogateIsEncodedAsReplacement) {
    std::string out;
    EncodeUtf8(std::u16string{u'a', 0xD800, u'b', 0xDC00}, out);
    EXPECT_EQ(out, "a\xEF\xBF\xBD"
                   "b\xEF\xBF\xBD");
}

} // namespace
