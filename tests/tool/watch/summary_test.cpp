// The one line that says what a watch did.
#include "watch/stats.hpp"
#include "watch/summary.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

TEST(Summary, SaysEachOutcomeTheTimeAndTheRate) {
    ConsumerStats s;
    s.taken = 3;
    s.waiting = 2;
    s.beingWritten = 1;
    s.failed = 4;
    EXPECT_EQ(SummaryLine(s, 3000), "3 taken, 0 abandoned, 0 errors, 2 still being "
                                    "written, in 3.00 s (1.0/s); 0 done, "
                                    "4 failed, 0 to try again");
    s.taken = 20000;
    s.done = 19990;
    s.claimsLost = 5;
    EXPECT_EQ(SummaryLine(s, 980),
              "20000 taken, 0 abandoned, 0 errors, 2 still being written, in 0.98 s "
              "(20408/s); 19990 done, 4 failed, 0 to try again; 5 taken by other "
              "consumers");
}

} // namespace
} // namespace taskdrop::tool
