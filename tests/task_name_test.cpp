// A task file's leaf: formed from a count and read back.
#include "task_name.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using taskdrop::CountOfTaskLeaf;
using taskdrop::TaskLeaf;

TEST(TaskName, LeafIsPaddedToFourteenDigitsAndNeverCut) {
    EXPECT_EQ(TaskLeaf(0), "task_00000000000000.dat");
    EXPECT_EQ(TaskLeaf(581169600000), "task_00581169600000.dat");
    EXPECT_EQ(TaskLeaf(99999999999999), "task_99999999999999.dat");
    EXPECT_EQ(TaskLeaf(100000000000000), "task_100000000000000.dat");
}

TEST(TaskName, EveryFormedLeafReadsBackAsItsCount) {
    for (const std::int64_t count :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{581169600000},
          std::int64_t{99999999999999}, std::int64_t{100000000000000},
          std::numeric_limits<std::int64_t>::max()})
        EXPECT_EQ(CountOfTaskLeaf(TaskLeaf(count)), count) << count;
}

TEST(TaskName, OnlyExactTaskLeavesHaveACount) {
    struct Case {
        const char *leaf;
        std::optional<std::int64_t> count;
    };
    const Case cases[] = {
        {"task_00000000000042.dat", 42},
        {"task_0000000000042.dat", std::nullopt},    // 13 digits
        {"task_000000000000042.dat", 42},            // more than 14: still a count
        {"task_00000000000042.dat.1", std::nullopt}, // a claimed duplicate's name
        {"task_00000000000042.DAT", std::nullopt},
        {"Task_00000000000042.dat", std::nullopt},
        {"task_0000000000004x.dat", std::nullopt},
        {"task_-0000000000042.dat", std::nullopt},
        {"task_+0000000000042.dat", std::nullopt},
        {"task_99999999999999999999.dat", std::nullopt}, // beyond 64 bits
        {".task_00000000000042.dat", std::nullopt},
        {"task_.dat", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CountOfTaskLeaf(c.leaf), c.count) << c.leaf;
}

TEST(TaskName, LeafOfAPathFollowsEitherSeparator) {
    EXPECT_EQ(taskdrop::LeafOfPath("d/in/task_1.dat"), "task_1.dat");
    EXPECT_EQ(taskdrop::LeafOfPath("C:\\tasks\\task_1.dat"), "task_1.dat");
    EXPECT_EQ(taskdrop::LeafOfPath("task_1.dat"), "task_1.dat");
    EXPECT_EQ(taskdrop::LeafOfPath("d/"), "");
}

} // namespace
