// The delays between a task's attempts.
#include "exec/delivery.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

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

} // namespace
} // namespace taskdrop::tool
