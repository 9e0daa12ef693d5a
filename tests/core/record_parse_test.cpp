// The record line read back: the grammar of its integers and of the line,
// truncated files, separators inside texts, and every rendered line read back
// (the reals' own grammar: real_test.cpp).
#include "record_parse.hpp"

#include "example_task.hpp"
#include "platform.hpp"
#include "random_fields.hpp"
#include "record.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using taskdrop::FieldDescription;
using taskdrop::ParsedFields;
using taskdrop::ParsedRecord;
using taskdrop::ParseTaskFile;
using taskdrop::ParseTaskRecord;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

std::string Real(double x, int decimals, int exponentDigits) {
    char buf[taskdrop::kRealBufferSize];
    return std::string(buf, taskdrop::FormatReal(x, decimals, exponentDigits, buf));
}

// The line a reading renders to.
std::string Render(const ParsedFields &p) {
    taskdrop::TaskFields f;
    taskdrop::ForEachField(
        f, p, [](const FieldDescription &, auto &to, const auto &from) {
            if constexpr (std::is_same_v<std::decay_t<decltype(from)>, std::string>)
                to = from.c_str();
            else
                to = from;
        });
    return taskdrop::FormatTaskRecord(taskdrop::SystemPlatform(), f);
}

// ---- Integers and the line ----------------------------------------------

// A line with every field fixed but Field1 or Field8.
std::string WithIntegers(const std::string &field1, const std::string &field8) {
    return field1 + ";a;b;1.50000;0.00000;1.01563;0.063;" + field8 + ";z";
}

struct IntegerText {
    const char *text;
    bool valid;
    std::int32_t value;
};

class IntegerGrammar : public ::testing::TestWithParam<IntegerText> {};

TEST_P(IntegerGrammar, InBothIntegerFields) {
    const IntegerText &c = GetParam();
    const ParsedRecord first = ParseTaskRecord(WithIntegers(c.text, "0"));
    const ParsedRecord eighth = ParseTaskRecord(WithIntegers("0", c.text));
    if (c.valid) {
        ASSERT_EQ(first.total, 1u) << first.error;
        EXPECT_EQ(first.splits[0].field1, c.value);
        ASSERT_EQ(eighth.total, 1u) << eighth.error;
        EXPECT_EQ(eighth.splits[0].field8, c.value);
    } else {
        EXPECT_EQ(first.total, 0u);
        EXPECT_EQ(first.error, "Field1 is not a 32-bit integer");
        EXPECT_EQ(eighth.total, 0u);
        EXPECT_EQ(eighth.error, "Field8 is not a 32-bit integer");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IntegerGrammar,
    ::testing::Values(IntegerText{"0", true, 0}, IntegerText{"7", true, 7},
                      IntegerText{"-7", true, -7},
                      IntegerText{"2147483647", true, 2147483647},
                      IntegerText{"-2147483648", true, -2147483647 - 1},
                      IntegerText{"2147483648", false, 0},
                      IntegerText{"-2147483649", false, 0},
                      IntegerText{"99999999999", false, 0}, IntegerText{"+1", false, 0},
                      IntegerText{"01", false, 0}, IntegerText{"00", false, 0},
                      IntegerText{"-0", false, 0}, IntegerText{"-01", false, 0},
                      IntegerText{"-", false, 0}, IntegerText{"", false, 0},
                      IntegerText{" 1", false, 0}, IntegerText{"1 ", false, 0},
                      IntegerText{"1.0", false, 0}, IntegerText{"1e3", false, 0},
                      IntegerText{"0x10", false, 0}, IntegerText{"NAN", false, 0}),
    [](const ::testing::TestParamInfo<IntegerText> &row) {
        return testsupport::CaseName(row.param.text) +
               (row.param.valid ? "_Accepted" : "_Refused");
    });

TEST(RecordGrammar, TheExampleReadsBack) {
    const ParsedRecord r = ParseTaskFile(testsupport::kExampleLine);
    ASSERT_EQ(r.total, 1u) << r.error;
    ASSERT_EQ(r.splits.size(), 1u);
    const ParsedFields &f = r.splits[0];
    EXPECT_EQ(f.field1, 42);
    EXPECT_EQ(f.field2, "alpha");
    EXPECT_EQ(f.field3, "beta");
    EXPECT_EQ(f.field4, 1.5);
    EXPECT_EQ(f.field5, 0.0);
    EXPECT_EQ(f.field6, 1.01563);
    EXPECT_EQ(f.field7, 0.063);
    EXPECT_EQ(f.field8, -2147483647 - 1);
    EXPECT_EQ(f.field9, "note");
    EXPECT_TRUE(r.error.empty());
}

struct LineCase {
    const char *name;
    const char *content;
    const char *error; // empty: one valid reading
};

class FileGrammar : public ::testing::TestWithParam<LineCase> {};

TEST_P(FileGrammar, NamesWhatBreaks) {
    const LineCase &c = GetParam();
    const ParsedRecord r = ParseTaskFile(c.content);
    if (*c.error == '\0') {
        EXPECT_EQ(r.total, 1u) << r.error;
        EXPECT_EQ(r.splits.size(), 1u);
        EXPECT_TRUE(r.error.empty());
    } else {
        EXPECT_EQ(r.total, 0u);
        EXPECT_TRUE(r.splits.empty());
        EXPECT_EQ(r.error, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileGrammar,
    ::testing::Values(
        LineCase{"Empty", "", "empty"}, LineCase{"OnlyALineEnd", "\r\n", "empty"},
        LineCase{"NoLineEnd", "1;a;b;1.50000;0.00000;1.01563;0.063;5;z", "no line end"},
        LineCase{"LFAlone", "1;a;b;1.50000;0.00000;1.01563;0.063;5;z\n", "no line end"},
        LineCase{"CRAlone", "1;a;b;1.50000;0.00000;1.01563;0.063;5;z\r", "no line end"},
        LineCase{"LFThenCR", "1;a;b;1.50000;0.00000;1.01563;0.063;5;z\n\r",
                 "no line end"},
        LineCase{"BytesAfterTheLineEnd", "1;a;b;1.50000;0.00000;1.01563;0.063;5;z\r\nx",
                 "no line end"},
        LineCase{"OneLine", "1;a;b;1.50000;0.00000;1.01563;0.063;5;z\r\n", ""},
        LineCase{"EmptyTexts", "1;;;1.50000;0.00000;1.01563;0.063;5;\r\n", ""},
        LineCase{"ABlankLineAfterTheLine",
                 "1;a;b;1.50000;0.00000;1.01563;0.063;5;z\r\n\r\n", ""},
        LineCase{"Field1NotAnInteger", "x;a;b;1.50000;0.00000;1.01563;0.063;5;z\r\n",
                 "Field1 is not a 32-bit integer"},
        LineCase{"OneFieldOnly", "1\r\n", "no Field2: the line ends"},
        LineCase{"TwoFieldsOnly", "1;a\r\n", "no Field3: the line ends"},
        LineCase{"NoField9", "1;a;b;1.50000;0.00000;1.01563;0.063;5\r\n",
                 "no Field9: the line ends"},
        LineCase{"Field4WithOneDecimal", "1;a;b;1.5;0.00000;1.01563;0.063;5;z\r\n",
                 "Field4 is not a real with 5 decimals"},
        LineCase{"Field5WithFourDecimals", "1;a;b;1.50000;0.0000;1.01563;0.063;5;z\r\n",
                 "Field5 is not a real with 5 decimals"},
        LineCase{"Field6NegativeZero", "1;a;b;1.50000;0.00000;-0.00000;0.063;5;z\r\n",
                 "Field6 is not a real with 5 decimals"},
        LineCase{"Field7WithFiveDecimals",
                 "1;a;b;1.50000;0.00000;1.01563;0.06250;5;z\r\n",
                 "Field7 is not a real with 3 decimals"},
        LineCase{"Field7InTheWideExponentForm",
                 "1;a;b;1.50000;0.00000;1.01563;1E20;5;z\r\n",
                 "Field7 is not a real with 3 decimals"},
        LineCase{"Field4InTheNarrowExponentForm",
                 "1;a;b;1E020;0.00000;1.01563;0.063;5;z\r\n",
                 "Field4 is not a real with 5 decimals"},
        LineCase{"Field8WithAPlusSign", "1;a;b;1.50000;0.00000;1.01563;0.063;+5;z\r\n",
                 "Field8 is not a 32-bit integer"},
        // A text with ";" leaves Field9 where the numbers end.
        LineCase{"ASeparatorInATextShiftsTheNumbers",
                 "1;a;b;c;1.50000;0.00000;1.01563;0.063;x;z\r\n",
                 "Field8 is not a 32-bit integer"}),
    [](const ::testing::TestParamInfo<LineCase> &row) {
        return std::string(row.param.name);
    });

TEST(RecordGrammar, AZeroByteIsNoPartOfAnyLine) {
    const std::string line("1;a;b;1.50000;0.00000;1.01563;0.063;5;\0z\r\n", 42);
    const ParsedRecord r = ParseTaskFile(line);
    EXPECT_EQ(r.total, 0u);
    EXPECT_EQ(r.error, "a zero byte in the line");
}

// ---- Separators and line ends inside texts --------------------------------

TEST(RecordSplit, SeparatorAndLineEndInsideEachText) {
    // One reading wherever ";" alone sits in Field9, and only there; in
    // Field2 or Field3 the line has two readings, both listed.
    const std::string numbers = ";1.50000;0.00000;1.01563;0.063;5;";
    for (const std::string inside : {";", "\r\n", "a;\r\nb", "\r\n;\r\n"}) {
        const bool separator = inside.find(';') != std::string::npos;
        {
            const ParsedRecord r = ParseTaskFile("1;a;b" + numbers + inside + "z\r\n");
            ASSERT_EQ(r.total, 1u) << r.error;
            EXPECT_EQ(r.splits[0].field9, inside + "z");
        }
        {
            const ParsedRecord r =
                ParseTaskFile("1;a" + inside + ";b" + numbers + "z\r\n");
            ASSERT_EQ(r.total, separator ? 2u : 1u) << r.error;
            EXPECT_EQ(r.splits.back().field2, "a" + inside);
            EXPECT_EQ(r.splits.back().field3, "b");
            for (const ParsedFields &f : r.splits)
                EXPECT_EQ(f.field2 + ";" + f.field3, "a" + inside + ";b");
        }
        {
            const ParsedRecord r =
                ParseTaskFile("1;a;" + inside + "b" + numbers + "z\r\n");
            ASSERT_EQ(r.total, separator ? 2u : 1u) << r.error;
            EXPECT_EQ(r.splits[0].field2, "a");
            EXPECT_EQ(r.splits[0].field3, inside + "b");
        }
    }
}

TEST(RecordSplit, AmbiguousLinesListTheirReadingsInOrder) {
    // The numbers fit after "b" and again after the copy of them in Field9.
    const std::string numbers = "1.50000;2.00000;3.00000;4.000;5";
    const std::string line = "1;a;b;" + numbers + ";" + numbers + ";z";
    const ParsedRecord r = ParseTaskRecord(line, 100);
    // Numbers first: Field2 "a" and Field3 "b"; then the numbers last, with
    // Field2 ending at each of the six separators before them in turn.
    ASSERT_EQ(r.total, 7u);
    ASSERT_EQ(r.splits.size(), 7u);
    EXPECT_EQ(r.splits[0].field2, "a");
    EXPECT_EQ(r.splits[0].field3, "b");
    EXPECT_EQ(r.splits[0].field9, numbers + ";z");
    EXPECT_EQ(r.splits[1].field2, "a");
    EXPECT_EQ(r.splits[1].field3, "b;" + numbers);
    EXPECT_EQ(r.splits[1].field9, "z");
    EXPECT_EQ(r.splits[2].field2, "a;b");
    EXPECT_EQ(r.splits[2].field3, numbers);
    EXPECT_EQ(r.splits[6].field2, "a;b;1.50000;2.00000;3.00000;4.000");
    EXPECT_EQ(r.splits[6].field3, "5");
    for (const ParsedFields &f : r.splits) {
        EXPECT_EQ(f.field4, 1.5);
        EXPECT_EQ(f.field7, 4.0);
        EXPECT_EQ(f.field8, 5);
        EXPECT_EQ(Render(f), line);
    }
    // The limit keeps the first readings and still counts them all.
    const ParsedRecord limited = ParseTaskRecord(line, 3);
    EXPECT_EQ(limited.total, 7u);
    ASSERT_EQ(limited.splits.size(), 3u);
    EXPECT_EQ(limited.splits[2].field2, "a;b");
    const ParsedRecord none = ParseTaskRecord(line, 0);
    EXPECT_EQ(none.total, 7u);
    EXPECT_TRUE(none.splits.empty());
    EXPECT_TRUE(none.error.empty());
}

TEST(RecordSplit, SixteenMebibytesOfSeparatorsInLinearTime) {
    const std::string many(16u << 20, ';');
    const std::string numbers = ";1.50000;0.00000;1.01563;0.063;5;";
    const auto start = std::chrono::steady_clock::now();
    // In Field9: one reading.
    const ParsedRecord last = ParseTaskFile("1;a;b" + numbers + many + "\r\n");
    ASSERT_EQ(last.total, 1u);
    EXPECT_EQ(last.splits[0].field9, many);
    // In Field2 and Field3: Field2 may end at every one of them.
    const ParsedRecord first = ParseTaskFile("1;" + many + numbers + "z\r\n", 2);
    EXPECT_EQ(first.total, many.size());
    ASSERT_EQ(first.splits.size(), 2u);
    EXPECT_EQ(first.splits[0].field2, "");
    EXPECT_EQ(first.splits[1].field2, ";");
    EXPECT_EQ(first.splits[1].field3.size(), many.size() - 2);
    // The readings listed hold a few copies of the line, not 16.
    const ParsedRecord listed = ParseTaskFile("1;" + many + numbers + "z\r\n");
    EXPECT_EQ(listed.total, many.size());
    EXPECT_GE(listed.splits.size(), 1u);
    EXPECT_LE(listed.splits.size(), 5u);
    const ParsedRecord broken = ParseTaskFile("1;" + many + "\r\n");
    EXPECT_EQ(broken.total, 0u);
    EXPECT_EQ(broken.error, "Field4 is not a real with 5 decimals");
    // Quadratic work over 16 Mi separators would take hours.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// ---- Truncated files -----------------------------------------------------

TEST(RecordTruncation, EveryPrefixIsAnErrorOrTheListedOtherRecord) {
    struct Case {
        std::string content;
        // Prefix lengths that are complete valid records of their own: they
        // end in a CR LF inside Field9.
        std::vector<std::size_t> valid;
    };
    const std::string head = "7;a;b;1.50000;-0.00001;INF;1E020;-3;";
    const std::vector<Case> cases = {
        {testsupport::kExampleLine, {}},
        // CR LF in Field2 and Field3: no prefix ending there has the numbers.
        {"7;a\r\n;b\r\n;1.50000;-0.00001;INF;1E020;-3;c\r\n", {}},
        // CR LF in Field9: the prefix up to it is a record with a shorter
        // Field9.
        {head + "c\r\nd\r\n", {head.size() + 3}},
        {head + "\r\n\r\n", {head.size() + 2}},
        {head + ";\r\n;x\r\n", {head.size() + 3}},
    };
    for (const Case &c : cases) {
        const ParsedRecord full = ParseTaskFile(c.content);
        ASSERT_EQ(full.total, 1u) << c.content << full.error;
        for (std::size_t n = 0; n < c.content.size(); ++n) {
            const ParsedRecord r = ParseTaskFile(c.content.substr(0, n));
            const bool listed =
                std::find(c.valid.begin(), c.valid.end(), n) != c.valid.end();
            if (!listed) {
                EXPECT_EQ(r.total, 0u) << n << " of " << c.content;
                EXPECT_FALSE(r.error.empty());
                continue;
            }
            ASSERT_EQ(r.total, 1u) << n << " of " << c.content;
            // The same numbers, a Field9 cut short: a different record.
            EXPECT_EQ(r.splits[0].field8, full.splits[0].field8);
            EXPECT_LT(r.splits[0].field9.size(), full.splits[0].field9.size());
        }
    }
}

// ---- Every rendered line reads back --------------------------------------

// A text as the renderer puts it into the line (converted where the
// platform converts it).
std::string Rendered(const std::string &text) {
    taskdrop::TaskFields f;
    f.field9 = text.c_str();
    const std::string line = taskdrop::FormatTaskRecord(taskdrop::SystemPlatform(), f);
    return line.substr(line.find(";0;") + 3);
}

// True when a reading holds the host's fields: the same integers, reals
// that render alike, and the texts as the line holds them.
bool SameFields(const ParsedFields &read, const taskdrop::TaskFields &written) {
    bool same = true;
    taskdrop::ForEachField(
        read, written,
        [&](const FieldDescription &entry, const auto &got, const auto &want) {
            if constexpr (std::is_same_v<std::decay_t<decltype(got)>, std::string>)
                same = same && got == Rendered(want);
            else if constexpr (std::is_same_v<std::decay_t<decltype(got)>, double>)
                same = same && Real(got, entry.decimals, entry.exponentDigits) ==
                                   Real(want, entry.decimals, entry.exponentDigits);
            else
                same = same && got == want;
        });
    return same;
}

TEST(RecordRoundTrip, RandomLinesReadBackToTheirFields) {
    std::mt19937 rng(2026);
    std::mt19937_64 reals(1224);
    using testsupport::TextKind;
    const TextKind kinds[4] = {TextKind::AnyByte, TextKind::Ascii, TextKind::CodePage,
                               TextKind::RecordLike};
    int lines = 0, ambiguous = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string t2 = testsupport::RandomText(rng, kinds[i % 4]);
        const std::string t3 = testsupport::RandomText(rng, kinds[(i / 4) % 4], 12);
        const std::string t9 = testsupport::RandomText(rng, kinds[(i / 16) % 4]);
        taskdrop::TaskFields f;
        f.field1 = static_cast<std::int32_t>(rng());
        f.field2 = t2.c_str();
        f.field3 = t3.c_str();
        f.field9 = t9.c_str();
        f.field4 = testsupport::RandomReal(reals, i % 2 == 1);
        f.field5 = testsupport::RandomReal(reals, i % 3 == 1, -30, 70);
        f.field6 = testsupport::RandomReal(reals, false);
        f.field7 = testsupport::RandomReal(reals, i % 2 == 0);
        f.field8 = static_cast<std::int32_t>(rng());
        std::string line;
        try {
            line = taskdrop::FormatTaskRecord(taskdrop::SystemPlatform(), f);
        } catch (const taskdrop::ConversionError &) {
            continue; // bytes that do not decode in this code page
        }
        ++lines;
        const ParsedRecord r = ParseTaskFile(line + "\r\n", 100000);
        ASSERT_GE(r.total, 1u) << line << ": " << r.error;
        ASSERT_EQ(r.splits.size(), r.total) << line;
        if (r.total > 1) ++ambiguous;
        // Every reading renders to the line; one of them is the fields'.
        bool found = false;
        for (const ParsedFields &p : r.splits) {
            ASSERT_EQ(Render(p), line);
            found = found || SameFields(p, f);
        }
        ASSERT_TRUE(found) << line;
        // A line whose texts hold no ";" has one reading only.
        const bool noSeparator = t2.find(';') == std::string::npos &&
                                 t3.find(';') == std::string::npos &&
                                 t9.find(';') == std::string::npos;
        if (noSeparator) {
            ASSERT_EQ(r.total, 1u) << line;
        }
    }
    // The draws reached lines of both kinds.
    EXPECT_GT(lines, 5000);
    EXPECT_GT(ambiguous, 1000);
}

} // namespace
