// Reals, both kinds of field: the exact decimal rendering against worked
// values and an exact reference, and ParseReal, which accepts exactly what
// the renderer writes.
#include "real.hpp"

#include "random_fields.hpp"
#include "record_schema.hpp"
#include "reference_real.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using taskdrop::FieldDescription;
using taskdrop::FieldKind;
using taskdrop::FormatReal;
using taskdrop::ParseReal;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

std::string Real(double x, int decimals, int exponentDigits) {
    char buf[taskdrop::kRealBufferSize];
    return std::string(buf, FormatReal(x, decimals, exponentDigits, buf));
}
std::string Wide(double x) {
    return Real(x, 5, 1);
} // Field4 to Field6
std::string Narrow(double x) {
    return Real(x, 3, 3);
} // Field7

double FromBits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The real fields, one for each way a real is written.
std::vector<FieldDescription> RealFormats() {
    std::vector<FieldDescription> formats;
    for (const FieldDescription &entry : taskdrop::kRecordFields)
        if (entry.kind == FieldKind::Real && taskdrop::FirstWrittenSo(entry))
            formats.push_back(entry);
    return formats;
}

// ---- Rendering ---------------------------------------------------------

struct RealCase {
    double x;
    const char *wide;
    const char *narrow;
};

class WorkedReals : public ::testing::TestWithParam<RealCase> {};

TEST_P(WorkedReals, RenderInBothFieldKinds) {
    const RealCase &c = GetParam();
    EXPECT_EQ(Wide(c.x), c.wide);
    EXPECT_EQ(Narrow(c.x), c.narrow);
    // The independent renderer agrees on every worked value.
    EXPECT_EQ(testsupport::ReferenceReal(c.x, 5, 1), c.wide);
    EXPECT_EQ(testsupport::ReferenceReal(c.x, 3, 3), c.narrow);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WorkedReals,
    ::testing::Values(
        RealCase{1.5, "1.50000", "1.500"}, RealCase{-1.5, "-1.50000", "-1.500"},
        RealCase{0.0625, "0.06250", "0.063"}, RealCase{1.015625, "1.01563", "1.016"},
        RealCase{-0.000001, "0.00000", "0.000"}, RealCase{0.000005, "0.00001", "0.000"},
        RealCase{-0.000005, "-0.00001", "0.000"}, RealCase{-0.0, "0.00000", "0.000"},
        RealCase{0.0, "0.00000", "0.000"},
        RealCase{12345678901234.568359375, "12345678901234.56840",
                 "12345678901234.568"},
        RealCase{999999999999999872.0, "999999999999999872.00000",
                 "999999999999999872.000"},
        RealCase{1e18, "1E18", "1E018"}, RealCase{1.5e18, "1.5E18", "1.5E018"},
        RealCase{1e20, "1E20", "1E020"}, RealCase{-1e20, "-1E20", "-1E020"},
        RealCase{std::numeric_limits<double>::max(), "1.79769313486231571E308",
                 "1.79769313486231571E308"},
        RealCase{std::nan(""), "NAN", "NAN"}, RealCase{-std::nan(""), "NAN", "NAN"},
        RealCase{kInf, "INF", "INF"}, RealCase{-kInf, "-INF", "-INF"},
        // Carries across the decimal point and into a new leading digit.
        RealCase{10.0 - 0x1p-19, "10.00000", "10.000"},
        RealCase{1.0 - 0x1p-11, "0.99951", "1.000"},
        RealCase{-0x1p-10, "-0.00098", "-0.001"},
        RealCase{-0x1p-11, "-0.00049", "0.000"}, RealCase{5e-324, "0.00000", "0.000"},
        RealCase{123456789.0, "123456789.00000", "123456789.000"}),
    [](const ::testing::TestParamInfo<RealCase> &row) {
        return testsupport::CaseName(row.param.x);
    });

// Doubles that probe the rounding rules; each must match the reference.
std::vector<double> ProbeValues() {
    std::vector<double> v;
    for (int e = -30; e <= 30; ++e) {
        const double p = std::pow(10.0, e);
        v.insert(v.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, kInf)});
    }
    // A hair on either side of half a unit at 3 and 5 decimals.
    for (double unit : {1e-3, 1e-5}) {
        for (int i = 0; i < 2000; ++i) {
            const double half = (i + 0.5) * unit;
            v.insert(v.end(), {half, std::nextafter(half, 0.0),
                               std::nextafter(half, kInf), -half});
        }
    }
    // Around 10^18, where the exponent form begins.
    double x = 1e18;
    for (int i = 0; i < 50; ++i)
        x = std::nextafter(x, 0.0), v.push_back(x);
    x = 1e18;
    for (int i = 0; i < 50; ++i)
        v.push_back(x), x = std::nextafter(x, kInf);
    // Subnormals and NaN payloads of either sign.
    for (std::uint64_t m : {1ull, 2ull, 12345ull, 0xFFFFFFFFFFFFFull}) {
        v.push_back(FromBits(m));
        v.push_back(FromBits(m | 0x8000000000000000ull));
        v.push_back(FromBits(m | 0x7FF0000000000000ull));
        v.push_back(FromBits(m | 0xFFF0000000000000ull));
    }
    return v;
}

TEST(RealRendering, ProbesMatchExactReference) {
    for (double x : ProbeValues()) {
        ASSERT_EQ(Wide(x), testsupport::ReferenceReal(x, 5, 1)) << std::hexfloat << x;
        ASSERT_EQ(Narrow(x), testsupport::ReferenceReal(x, 3, 3)) << std::hexfloat << x;
    }
}

TEST(RealRendering, RandomBitPatternsMatchExactReference) {
    std::mt19937_64 rng(20261224);
    testsupport::Digest digest;
    for (int i = 0; i < 1000000; ++i) {
        // Half of the draws over all bit patterns, half over magnitudes that
        // have digits at the decimals.
        const double x = testsupport::RandomReal(rng, i % 2 == 1);
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        const int decimals = i % 3 == 0 ? 3 : 5;
        const int width = decimals == 3 ? 3 : 1;
        const std::string got = Real(x, decimals, width);
        ASSERT_EQ(got, testsupport::ReferenceReal(x, decimals, width))
            << std::hex << bits;
        digest.add(got);
    }
    // The same bytes as on x86-64, on every processor the tests run on.
    EXPECT_EQ(digest.value(), 0x28BC07B2235A6003ull);
}

// ---- Reading back ------------------------------------------------------

struct RealText {
    const char *text;
    bool wide;   // accepted in Field4 to Field6 (5 decimals, plain exponent)
    bool narrow; // accepted in Field7 (3 decimals, three exponent digits)
};

class RealGrammar : public ::testing::TestWithParam<RealText> {};

TEST_P(RealGrammar, AcceptsExactlyWhatTheRendererWrites) {
    const RealText &c = GetParam();
    double wide = 0, narrow = 0;
    EXPECT_EQ(ParseReal(c.text, 5, 1, wide), c.wide) << c.text;
    EXPECT_EQ(ParseReal(c.text, 3, 3, narrow), c.narrow) << c.text;
    // What is accepted renders back to the same bytes.
    if (c.wide) {
        EXPECT_EQ(Real(wide, 5, 1), c.text);
    }
    if (c.narrow) {
        EXPECT_EQ(Real(narrow, 3, 3), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealGrammar,
    ::testing::Values(
        // The special values, in the renderer's spelling only.
        RealText{"NAN", true, true}, RealText{"INF", true, true},
        RealText{"-INF", true, true}, RealText{"nan", false, false},
        RealText{"inf", false, false}, RealText{"-NAN", false, false},
        RealText{"+INF", false, false}, RealText{"Infinity", false, false},
        RealText{"INFINITY", false, false},
        // Fixed point: exactly the field's decimals.
        RealText{"0.00000", true, false}, RealText{"0.000", false, true},
        RealText{"1.50000", true, false}, RealText{"-1.50000", true, false},
        RealText{"1.500", false, true}, RealText{"-1.500", false, true},
        RealText{"1.01563", true, false}, RealText{"0.063", false, true},
        RealText{"0.00001", true, false}, RealText{"-0.00001", true, false},
        RealText{"1.5000", false, false}, RealText{"1.500000", false, false},
        RealText{"1.5", false, false}, RealText{"1.", false, false},
        RealText{"1", false, false}, RealText{".50000", false, false},
        RealText{"-.50000", false, false},
        // No sign on zero, no "+", no leading zeros, no blanks, no grouping.
        RealText{"-0.00000", false, false}, RealText{"-0.000", false, false},
        RealText{"+1.50000", false, false}, RealText{"01.50000", false, false},
        RealText{"00.00000", false, false}, RealText{" 1.50000", false, false},
        RealText{"1.50000 ", false, false}, RealText{"1,50000", false, false},
        RealText{"1 000.00000", false, false}, RealText{"--1.50000", false, false},
        RealText{"1.5000x", false, false}, RealText{"0x1.8p0", false, false},
        // The largest values below 10^18 are written in full; decimals no
        // double has are refused.
        RealText{"999999999999999872.00000", true, false},
        RealText{"999999999999999872.000", false, true},
        RealText{"123456789012345680.00000", true, false},
        RealText{"123456789012345678.00000", false, false},
        RealText{"4503599627370495.50000", true, false},
        RealText{"4503599627370495.40000", false, false},
        RealText{"1000000000000000000.00000", false, false},
        // The exponent form from 10^18 on; Field7 pads its exponent to 3.
        RealText{"1E18", true, false}, RealText{"1E018", false, true},
        RealText{"-1E18", true, false}, RealText{"1.5E20", true, false},
        RealText{"1.5E020", false, true}, RealText{"1E22", true, false},
        RealText{"1E022", false, true}, RealText{"1E100", false, false},
        RealText{"1.79769313486231571E308", true, true},
        RealText{"1.7976931348623157E308", false, false},
        RealText{"-1.79769313486231571E308", true, true}, RealText{"1E20", true, false},
        RealText{"1E020", false, true}, RealText{"1E0020", false, false},
        RealText{"1E+20", false, false}, RealText{"1e20", false, false},
        RealText{"1.0E20", false, false}, RealText{"10E19", false, false},
        RealText{"1E17", false, false}, RealText{"1E017", false, false},
        RealText{"1E", false, false}, RealText{"1E400", false, false},
        RealText{"1.E20", false, false}, RealText{"E20", false, false},
        RealText{"", false, false}, RealText{"-", false, false},
        RealText{".", false, false}),
    [](const ::testing::TestParamInfo<RealText> &row) {
        const RealText &c = row.param;
        return testsupport::CaseName(c.text) + (c.wide && c.narrow ? "_Accepted"
                                                : c.wide           ? "_Field4To6Only"
                                                : c.narrow         ? "_Field7Only"
                                                                   : "_Refused");
    });

TEST(RealGrammar, ProbesAndRandomDoublesReadBack) {
    // Every rendering reads back to a double with the same rendering, in both
    // kinds of field: rounding edges, exact powers, the whole double range.
    std::vector<double> values;
    for (int e = -30; e <= 30; ++e) {
        const double p = std::pow(10.0, e);
        values.insert(values.end(),
                      {p, -p, std::nextafter(p, 0.0), std::nextafter(p, kInf)});
    }
    for (double unit : {1e-3, 1e-5})
        for (int i = 0; i < 2000; ++i) {
            const double half = (i + 0.5) * unit;
            values.insert(values.end(), {half, std::nextafter(half, 0.0),
                                         std::nextafter(half, kInf), -half});
        }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; ++i)
        values.push_back(testsupport::RandomReal(rng, i % 2 == 1));
    const std::vector<FieldDescription> formats = RealFormats();
    ASSERT_EQ(formats.size(), 2u); // Field4 to Field6, and Field7
    for (double x : values) {
        for (const FieldDescription &entry : formats) {
            const int decimals = entry.decimals, digits = entry.exponentDigits;
            const std::string text = Real(x, decimals, digits);
            double back = 0;
            ASSERT_TRUE(ParseReal(text, decimals, digits, back))
                << text << " " << std::hexfloat << x;
            ASSERT_EQ(Real(back, decimals, digits), text) << std::hexfloat << x;
        }
    }
}

} // namespace
