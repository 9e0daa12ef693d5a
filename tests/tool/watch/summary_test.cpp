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
    // Of what waits, only what a writer holds is still being written; to
    // try again, only what waits for another attempt now.
    EXPECT_EQ(SummaryLine(s, 3000), "3 taken, 0 abandoned, 0 errors, 1 still being "
                                    "written, 1 waiting, in 3.00 s (1.0/s); 0 done, "
                                    "4 failed, 0 to try again");
    s.taken = 20000;
    s.done = 19990;
    s.claimsLost = 5;
    s.retried = 7;
    s.retrying = 3;
    s.beingWritten = 0;
    EXPECT_EQ(
        SummaryLine(s, 980),
        "20000 taken, 0 abandoned, 0 errors, 0 still being written, 2 waiting, in "
        "0.98 s (20408/s); 19990 done, 4 failed, 3 to try again; 5 taken by other "
        "consumers");
    // A stop with tasks in progress says how many it leaves.
    s.leftInProgress = 1;
    const std::string line = SummaryLine(s, 980);
    EXPECT_NE(line.find("; 1 task left in progress by the stop"), std::string::npos)
        << line;
}

} // namespace
} // namespace taskdrop::tool
