// Durations in words, as the status and progress lines write them.
#include "text/duration.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

TEST(Duration, TenthsUnderASecondThenSecondsMinutesAndHours) {
    EXPECT_EQ(DurationText(400), "0.4 s");
    EXPECT_EQ(DurationText(12400), "12 s");
    EXPECT_EQ(DurationText(7500000), "2 h 5 min");
}

} // namespace
} // namespace taskdrop::tool
