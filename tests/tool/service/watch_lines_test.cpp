// The service status line: what was taken and what waits.
#include "service/watch_lines.hpp"
#include "watch/stats.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace taskdrop::tool {
namespace {

TEST(WatchLines, StatusSaysWhatWasTakenAndWhatWaits) {
    ConsumerStats s;
    s.taken = 3;
    s.waiting = 2;
    EXPECT_EQ(StatusLine(s, std::nullopt), "taken 3, waiting 2");
    s.beingWritten = 1;
    s.failed = 4;
    EXPECT_EQ(StatusLine(s, 65000),
              "taken 3, waiting 2 (1 being written), oldest 1 min "
              "5 s, failed 4");
}

} // namespace
} // namespace taskdrop::tool
