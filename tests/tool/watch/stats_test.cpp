// What a consumer counts: the close-to-emit histogram's buckets.
#include "watch/stats.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

TEST(Stats, HistogramBucketsHoldTheirBound) {
    LatencyHistogram h;
    for (double s : {0.0, 0.001, 0.0011, 0.1, 60.0, 61.0, -1.0})
        h.observe(s);
    EXPECT_EQ(h.count, 7u);
    EXPECT_EQ(h.counts[0], 3u);  // 0, 0.001 and a clock ahead (0)
    EXPECT_EQ(h.counts[1], 1u);  // 0.0011 <= 0.0025
    EXPECT_EQ(h.counts[6], 1u);  // 0.1
    EXPECT_EQ(h.counts[13], 1u); // 60
    EXPECT_EQ(h.counts[14], 1u); // above every bound
    EXPECT_DOUBLE_EQ(h.sumSeconds, 0.001 + 0.0011 + 0.1 + 60 + 61);
}

} // namespace
} // namespace taskdrop::tool
