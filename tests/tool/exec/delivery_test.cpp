// The pieces of watch --exec that need no process: names of tasks in
// progress, the delays between attempts, the times of a failure record.
#include "exec/delivery.hpp"
#include "exec/failure_record.hpp"
#include "exec/running_name.hpp"
#include "task_name.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

TEST(DeliveryTest, RunningNamesReadBackAndOtherNamesAreNone) {
    const std::string leaf = TaskLeaf(42);
    // Plain values, the strings made in the loop: GCC 12's optimiser takes
    // the strings of a table of aggregates for uninitialised when they are
    // destroyed (a Release build's -Werror=maybe-uninitialized).
    const struct {
        unsigned attempt, tag;
        const char *suffix;
    } rows[] = {{0, 0, "~0"}, {3, 0, "~3"}, {12, 2, "~12.2"}};
    for (const auto &row : rows) {
        RunningName name;
        name.leaf = leaf;
        name.attempt = row.attempt;
        name.tag = row.tag;
        const std::string text = leaf + row.suffix;
        EXPECT_EQ(FormatRunningName(name), text);
        const auto back = ParseRunningName(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(back->leaf, leaf);
        EXPECT_EQ(back->attempt, row.attempt);
        EXPECT_EQ(back->tag, row.tag);
    }
    for (const std::string &text :
         {std::string("owner.json"), std::string("alive"), std::string("alive.new"),
          leaf, leaf + "~", leaf + "~x", leaf + "~1.", leaf + "~1.0", leaf + "~1.2.3",
          std::string("task_42.dat~1"), leaf + ".1~1"})
        EXPECT_FALSE(ParseRunningName(text)) << text;
}

TEST(DeliveryTest, RetryDelaysDoubleUpToAMinute) {
    const struct {
        std::int64_t first;
        unsigned failed;
        std::int64_t delay;
    } rows[] = {{1000, 1, 1000},  {1000, 2, 2000},   {1000, 3, 4000},
                {1000, 6, 32000}, {1000, 7, 60000},  {1000, 40, 60000},
                {250, 3, 1000},   {90000, 1, 60000}, {0, 5, 0}};
    for (const auto &row : rows)
        EXPECT_EQ(RetryDelayMs(row.first, row.failed), row.delay)
            << row.first << " after attempt " << row.failed;
}

TEST(DeliveryTest, FailureTimesAreUtc) {
    EXPECT_EQ(UtcText(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(UtcText(1767225599999000000LL), "2025-12-31T23:59:59.999Z");
    EXPECT_EQ(UtcText(951782400123456789LL), "2000-02-29T00:00:00.123Z");
    EXPECT_EQ(UtcText(-1000000LL), "1969-12-31T23:59:59.999Z");
}

} // namespace
} // namespace taskdrop::tool
