// The attempts waiting to begin: ready ones in count order, retries after a
// delay that doubles, each ready once its time has come.
#include "exec/attempt_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace taskdrop::tool {
namespace {

std::vector<std::uint64_t> Drain(AttemptQueue &queue) {
    std::vector<std::uint64_t> ids;
    while (const auto id = queue.next())
        ids.push_back(*id);
    return ids;
}

TEST(AttemptQueueTest, RetryDelaysDoubleUpToAMinute) {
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

TEST(AttemptQueueTest, ReadyOnesComeInCountOrderThenByLeafThenAsTheyCame) {
    AttemptQueue queue(1000);
    queue.ready({30, "task_30.dat", 1});
    queue.ready({10, "task_10.dat.1", 2});
    queue.ready({20, "task_20.dat", 3});
    queue.ready({10, "task_10.dat", 5});
    queue.ready({10, "task_10.dat", 4});
    EXPECT_EQ(queue.readyCount(), 5u);
    EXPECT_EQ(Drain(queue), (std::vector<std::uint64_t>{4, 5, 2, 3, 1}));
    EXPECT_FALSE(queue.next());
    EXPECT_TRUE(queue.empty());
}

TEST(AttemptQueueTest, WaitingOnesAreReadyOnceTheirTimeHasCome) {
    AttemptQueue queue(100);
    queue.ready({50, "task_50.dat", 1});
    // Attempt 3 of task 7 failed at 1000: ready at 1400; another at 1300.
    queue.retry({7, "task_7.dat", 2}, 3, 1000);
    queue.readyAt({8, "task_8.dat", 3}, 1300);
    EXPECT_EQ(queue.nextDue(), 1300);
    queue.wake(1299);
    EXPECT_EQ(queue.readyCount(), 1u);
    queue.wake(1300);
    EXPECT_EQ(queue.nextDue(), 1400);
    queue.wake(1399);
    EXPECT_EQ(queue.readyCount(), 2u);
    queue.wake(1400);
    EXPECT_FALSE(queue.nextDue());
    EXPECT_FALSE(queue.empty());
    // Once ready, in count order among the others.
    EXPECT_EQ(Drain(queue), (std::vector<std::uint64_t>{2, 3, 1}));
    EXPECT_TRUE(queue.empty());
}

} // namespace
} // namespace taskdrop::tool
