// The progress line: what it says, how often it is drawn, and its erasure.
#include "text/progress_line.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace taskdrop::tool {
namespace {

TEST(ProgressLine, SaysDoneOfTotalTheRateAndTheTimeLeft) {
    EXPECT_EQ(ProgressLine::Text("t", 0, 10, 0), "t: 0 of 10");
    EXPECT_EQ(ProgressLine::Text("t", 500, 2000, 1000),
              "t: 500 of 2000, 500/s, 3.0 s left");
    EXPECT_EQ(ProgressLine::Text("t", 2000, 2000, 4000), "t: 2000 of 2000, 500/s");
    EXPECT_EQ(ProgressLine::Text("t", 10, 100000, 1000),
              "t: 10 of 100000, 10/s, 2 h 46 min left");
}

// Not before the work has lasted a moment, at most every quarter second,
// drawn over itself, and erased without a trace.
TEST(ProgressLine, DrawsAFewTimesASecondAndErasesItself) {
    std::FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        ProgressLine p(out, "t", true, 1000);
        EXPECT_EQ(p.update(1, 100, 1100), 1000 + ProgressLine::kFirstAfterMs);
        for (std::int64_t now = 1500; now < 2500; now += 10)
            p.update(static_cast<std::uint64_t>(now - 1400), 100000, now);
    }
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(out);
    std::size_t draws = 0;
    for (std::size_t at = 0; (at = text.find("\rt: ", at)) != std::string::npos; ++at)
        ++draws;
    EXPECT_EQ(draws, 4u) << text; // at 1500, 1750, 2000, 2250
    // The last: spaces over the longest drawing, back to the start.
    const std::size_t erase = text.rfind('\r', text.size() - 2);
    EXPECT_EQ(text.back(), '\r');
    EXPECT_EQ(text.substr(erase + 1, text.size() - erase - 2),
              std::string(text.size() - erase - 2, ' '));
    EXPECT_NE(text.find("t: 850 of 100000"), std::string::npos) << text;
}

TEST(ProgressLine, DrawsNothingWhenNotEnabled) {
    std::FILE *out = std::tmpfile();
    {
        ProgressLine p(out, "t", false, 0);
        for (std::int64_t now = 0; now < 5000; now += 100)
            p.update(1, 2, now);
    }
    EXPECT_EQ(std::ftell(out), 0);
    std::fclose(out);
}

} // namespace
} // namespace taskdrop::tool
