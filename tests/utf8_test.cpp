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
    };
    for (const auto &c : cases)
        EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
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
