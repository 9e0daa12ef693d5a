// The record line: its fields rendered in order, integers at their limits,
// texts passed or converted, and the assembled line.
#include "record.hpp"

#include "example_task.hpp"
#include "platform.hpp"
#include "random_fields.hpp"
#include "scripted_platform.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <type_traits>

using taskdrop::FormatReal;
using taskdrop::FormatTaskRecord;
using taskdrop::TaskFields;
using testsupport::ExampleFields;

namespace {

std::string Real(double x, int decimals, int exponentDigits) {
    char buf[taskdrop::kRealBufferSize];
    return std::string(buf, FormatReal(x, decimals, exponentDigits, buf));
}
std::string Line(const TaskFields &f) {
    return FormatTaskRecord(taskdrop::SystemPlatform(), f);
}

const double kInf = std::numeric_limits<double>::infinity();

TEST(RecordLine, ExampleTask) {
    EXPECT_EQ(Line(ExampleFields()),
              "42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note");
}

TEST(RecordLine, NullTextsSpecialRealsAndSeparatorInsideText) {
    TaskFields f;
    f.field1 = 0;
    f.field2 = nullptr;
    f.field3 = "a;b";
    f.field4 = 1e20;
    f.field5 = std::nan("");
    f.field6 = -kInf;
    f.field7 = 1e20;
    f.field8 = 7;
    f.field9 = "";
    EXPECT_EQ(Line(f), "0;;a;b;1E20;NAN;-INF;1E020;7;");
}

TEST(RecordLine, IntegersAtTheirLimits) {
    const struct {
        std::int32_t value;
        const char *text;
    } cases[] = {{std::numeric_limits<std::int32_t>::min(), "-2147483648"},
                 {-1, "-1"},
                 {0, "0"},
                 {2147483647, "2147483647"}};
    for (const auto &c : cases) {
        TaskFields f;
        f.field1 = c.value;
        f.field8 = c.value;
        EXPECT_EQ(Line(f), std::string(c.text) + ";;;0.00000;0.00000;0.00000;0.000;" +
                               c.text + ";");
    }
}

TEST(RecordLine, TextsPassUnchanged) {
    const std::string big(300000, 'x');
    const std::string tricky = "50% \"quoted\";\r\nnext %s %d line\t";
    const std::string sample = testsupport::NonAsciiSample();
    TaskFields f;
    f.field2 = big.c_str();
    f.field3 = tricky.c_str();
    f.field9 = sample.c_str();
    // Compared as a whole, without printing 300 kB on failure.
    EXPECT_TRUE(Line(f) == "0;" + big + ";" + tricky +
                               ";0.00000;0.00000;0.00000;0.000;0;" + sample);
}

// A byte that is not ASCII and not UTF-8: converted on every platform.
constexpr char kNeedsConversion[] = "bad\xFF";

TEST(RecordLine, ConversionFailuresReachTheCaller) {
    // An empty field or line in their place would lose the task silently.
    struct FailingDecode : testsupport::ScriptedPlatform {
        bool decode(std::string_view bytes, std::u16string &out) override {
            if (bytes == kNeedsConversion) return false;
            return ScriptedPlatform::decode(bytes, out);
        }
    } platform;
    TaskFields f;
    f.field2 = "good";
    EXPECT_EQ(FormatTaskRecord(platform, f),
              "0;good;;0.00000;0.00000;0.00000;0.000;0;");
    f.field3 = kNeedsConversion;
    EXPECT_THROW(FormatTaskRecord(platform, f), taskdrop::ConversionError);
    f.field3 = "good\xFE";
    platform.encodeFails = true;
    EXPECT_THROW(FormatTaskRecord(platform, f), taskdrop::ConversionError);
}

TEST(RecordLine, RunningOutOfMemoryReachesTheCaller) {
    testsupport::ScriptedPlatform platform;
    platform.throwOnDecode = 1;
    TaskFields f = ExampleFields();
    f.field9 = kNeedsConversion;
    EXPECT_THROW(FormatTaskRecord(platform, f), std::bad_alloc);
}

TEST(RecordLine, TextsThatNeedNoConversionAreNotConverted) {
    testsupport::ScriptedPlatform platform;
    TaskFields f = ExampleFields();
    const std::string sample = testsupport::NonAsciiSample();
    f.field9 = sample.c_str();
    EXPECT_EQ(FormatTaskRecord(platform, f),
              "42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;" + sample);
    // ASCII never is; the sample is on POSIX (UTF-8), not on Windows.
    EXPECT_EQ(platform.decodeCalls, platform.passesUnchanged(sample) ? 0 : 1);
}

// The bytes of the line as the whole line was made before texts could pass
// unchanged: every text decoded, the whole line encoded once.
std::string ConvertedLine(taskdrop::Platform &platform, const TaskFields &f) {
    std::u16string line;
    auto ascii = [&](const std::string &s) { line.append(s.begin(), s.end()); };
    taskdrop::ForEachField(
        f, [&](const taskdrop::FieldDescription &entry, const auto &value) {
            if (entry.number > 1) ascii(";");
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, const char *>) {
                if (value != nullptr && !platform.decode(value, line))
                    throw taskdrop::ConversionError();
            } else if constexpr (std::is_same_v<Value, double>) {
                ascii(Real(value, entry.decimals, entry.exponentDigits));
            } else {
                ascii(std::to_string(value));
            }
        });
    std::string bytes;
    if (!platform.encode(line, bytes)) throw taskdrop::ConversionError();
    return bytes;
}

TEST(RecordLine, SameBytesAsConvertingTheWholeLine) {
    // Random texts of every byte value, of ASCII only, and of characters
    // well-formed in the code page in force, in every field.
    taskdrop::Platform &platform = taskdrop::SystemPlatform();
    std::mt19937 rng(12345);
    using testsupport::TextKind;
    const TextKind kinds[3] = {TextKind::AnyByte, TextKind::Ascii, TextKind::CodePage};
    auto randomText = [&](int kind) {
        return testsupport::RandomText(rng, kinds[kind]);
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string a = randomText(i % 3), b = randomText((i + 1) % 3),
                          c = randomText((i / 3) % 3);
        TaskFields f;
        f.field1 = static_cast<std::int32_t>(rng());
        f.field2 = a.c_str();
        f.field3 = i % 7 == 0 ? nullptr : b.c_str();
        f.field9 = c.c_str();
        f.field4 = static_cast<double>(rng()) / 7.0;
        ASSERT_EQ(FormatTaskRecord(platform, f), ConvertedLine(platform, f))
            << i << ": " << a << " | " << b << " | " << c;
    }
}

TEST(RecordLine, LongTextIsJudgedOverItsWholeLength) {
    // Texts are checked for ASCII in pieces of 32 KiB: a byte needing
    // conversion anywhere makes the whole text go through it.
    taskdrop::Platform &platform = taskdrop::SystemPlatform();
    const struct {
        std::size_t size, at;
    } cases[] = {{70000, 0}, {70000, 100},   {70000, 32767}, {70000, 32768},
                 {32768, 0}, {65536, 40000}, {70000, 69999}, {40000, 39999}};
    for (const auto &c : cases) {
        std::string text(c.size, 'a');
        text[c.at] = kNeedsConversion[3];
        TaskFields f;
        f.field3 = text.c_str();
        const std::string line = FormatTaskRecord(platform, f);
        EXPECT_TRUE(line == ConvertedLine(platform, f)) << c.size << " at " << c.at;
#ifndef _WIN32
        EXPECT_EQ(line.find('\xFF'), std::string::npos) << c.size << " at " << c.at;
#endif
    }
}

} // namespace
