// The millisecond count and the task file name.
#include "task_file.hpp"

#include "example_task.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdio>
#include <random>

using taskdrop::FileName;
using taskdrop::FormTaskFileName;
using taskdrop::LocalTime;
using taskdrop::MillisecondCount;
using testsupport::At;

namespace {

struct CountCase {
    LocalTime at;
    std::int64_t count;
};

class CountTable : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountTable, ComputedInDoubles) {
    EXPECT_EQ(MillisecondCount(GetParam().at), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, CountTable,
    ::testing::Values(CountCase{At(2007, 1, 1), 0},
                      CountCase{At(2007, 1, 1, 0, 0, 0, 1), 1},
                      CountCase{At(2007, 1, 2), 86400000},
                      CountCase{At(2006, 12, 31), 86400000},
                      CountCase{At(2006, 12, 31, 23, 59, 59, 999), 1},
                      CountCase{At(2010, 3, 19, 11), 101386800000},
                      CountCase{At(2010, 3, 19, 11, 0, 0, 1), 101386800000},
                      CountCase{At(2010, 3, 19, 11, 54, 31, 0), 101390070999},
                      CountCase{At(2010, 3, 19, 11, 54, 31, 1), 101390071000},
                      CountCase{At(2010, 3, 19, 11, 54, 31, 2), 101390071002},
                      CountCase{At(2025, 6, 1, 12), 581169600000},
                      // A leap second counts as the next day's first.
                      CountCase{At(2016, 12, 31, 23, 59, 60), 315619200000},
                      CountCase{At(1900, 6, 1, 12), 3363508800000},
                      CountCase{At(5175, 11, 16, 9, 46, 40), 100000000000000}),
    // Each case by its reading: 2010_03_19T11_54_31_001.
    [](const ::testing::TestParamInfo<CountCase> &row) {
        const LocalTime &at = row.param.at;
        char name[64];
        std::snprintf(name, sizeof name, "%04d_%02d_%02dT%02d_%02d_%02d_%03d", at.year,
                      at.month, at.day, at.hour, at.minute, at.second, at.millisecond);
        return std::string(name);
    });

// Days from 0001-01-01 in plain integers, written independently of the
// library's formula.
std::int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = y / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe;
}

TEST(MillisecondCount, ExactOrOneLessAcrossTheYears) {
    const std::int64_t epoch = DaysFromCivil(2007, 1, 1);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> year(1, 9999), month(1, 12), day(1, 28),
        hour(0, 23), sixty(0, 59), milli(0, 999);
    int oneLess = 0;
    testsupport::Digest digest;
    for (int i = 0; i < 200000; ++i) {
        // One draw per statement: the order of function arguments differs
        // between compilers and processors, the digest below must not.
        LocalTime t;
        t.year = year(rng);
        t.month = month(rng);
        t.day = day(rng);
        t.hour = hour(rng);
        t.minute = sixty(rng);
        t.second = sixty(rng);
        t.millisecond = milli(rng);
        const std::int64_t exact =
            std::llabs((DaysFromCivil(t.year, t.month, t.day) - epoch) * 86400000 +
                       t.hour * 3600000LL + t.minute * 60000LL + t.second * 1000LL +
                       t.millisecond);
        const std::int64_t count = MillisecondCount(t);
        ASSERT_TRUE(count == exact || count == exact - 1)
            << t.year << "-" << t.month << "-" << t.day << " count " << count
            << " exact " << exact;
        oneLess += count != exact;
        digest.add(std::to_string(count));
    }
    EXPECT_GT(oneLess, 0); // the double arithmetic is really used
    // The same counts as on x86-64, on every processor the tests run on.
    EXPECT_EQ(digest.value(), 0x3D32F3BF6E8B7A7Bull);
}

TEST(MillisecondCount, CallersRoundingModeIsSetAsideForTheCall) {
    // 2010-03-19 11:54:31.000 gives ...0999 under round-to-nearest only; the
    // export computes under FloatDefaults, whatever mode the host left.
    const LocalTime reading = At(2010, 3, 19, 11, 54, 31);
    const int original = std::fegetround();
    int differs = 0;
    for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
        std::fesetround(mode);
        differs += MillisecondCount(reading) != 101390070999;
        std::int64_t guarded = -1;
        int inside = -1;
        {
            const taskdrop::FloatDefaults defaults;
            inside = std::fegetround();
            guarded = MillisecondCount(reading);
        }
        const int after = std::fegetround();
        std::fesetround(original);
        EXPECT_EQ(inside, FE_TONEAREST) << "mode " << mode;
        EXPECT_EQ(guarded, 101390070999) << "mode " << mode;
        EXPECT_EQ(after, mode);
    }
    EXPECT_GT(differs, 0) << "the reading no longer depends on the rounding mode";
}

TEST(MillisecondCount, LeapDaysCount) {
    const auto days = [](const LocalTime &a, const LocalTime &b) {
        return std::llabs(MillisecondCount(a) - MillisecondCount(b)) / 86400000;
    };
    EXPECT_EQ(days(At(2008, 3, 1), At(2008, 2, 28)), 2);
    EXPECT_EQ(days(At(2100, 3, 1), At(2100, 2, 28)), 1);
    EXPECT_EQ(days(At(2000, 3, 1), At(2000, 2, 28)), 2); // before the epoch
    EXPECT_EQ(days(At(1900, 3, 1), At(1900, 2, 28)), 1);
}

TEST(MillisecondCount, YearsOutsideOneToNineThousandNineHundredNinetyNineFail) {
    EXPECT_EQ(MillisecondCount(At(10000, 1, 1)), -1);
    EXPECT_EQ(MillisecondCount(At(0, 12, 31)), -1);
    EXPECT_GT(MillisecondCount(At(9999, 12, 31, 23, 59, 59, 999)), 0);
    EXPECT_GT(MillisecondCount(At(1, 1, 1)), 0);
}

std::string Name(const char *folder, std::int64_t count) {
    FileName name;
    EXPECT_TRUE(FormTaskFileName(taskdrop::SystemPlatform(), folder, count, name));
    return name.bytes;
}

TEST(TaskFileName, Template) {
    EXPECT_EQ(Name("C:\\tasks", 581169600000), "C:\\tasks\\task_00581169600000.dat");
    EXPECT_EQ(Name("C:\\tasks\\", 581169600000),
              "C:\\tasks\\\\task_00581169600000.dat");
    EXPECT_EQ(Name("", 581169600000), "\\task_00581169600000.dat");
    EXPECT_EQ(Name("d", 0), "d\\task_00000000000000.dat");
    EXPECT_EQ(Name("d", 100000000000000), "d\\task_100000000000000.dat");
    EXPECT_EQ(Name("d", 99999999999999), "d\\task_99999999999999.dat");
}

TEST(TaskFileName, LimitCountsDecodedCharacters) {
    FileName name;
    // 24 characters follow the folder: "\task_" 14 digits ".dat".
    const std::string ok(259 - 24, 'a');
    EXPECT_TRUE(FormTaskFileName(taskdrop::SystemPlatform(), ok, 0, name));
    EXPECT_EQ(name.units.size(), 259u);
    EXPECT_FALSE(FormTaskFileName(taskdrop::SystemPlatform(), ok + "a", 0, name));
    // A longer count is part of the name too.
    EXPECT_FALSE(
        FormTaskFileName(taskdrop::SystemPlatform(), ok, 100000000000000, name));
}

} // namespace
