// How a command's run ends, the rule both platforms follow (os/command.hpp's
// RunEnding): its time limit, the verdicts asked for (a Stop gently, then by
// force after the grace, or at once where there is no gentle end), and
// which end wins: a success, then a time-out, then a requested end.
#include "os/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

using Act = RunEnding::Act;
using How = CommandEnd::How;

struct Look {
    std::int64_t nowMs;
    RunVerdict verdict;
    Act act;
};

struct Case {
    std::string name;
    std::int64_t timeoutMs, graceMs;
    std::vector<Look> looks;
    // How the process itself ended, and what end() makes of it.
    How exited;
    int status;
    How how;
    int endStatus;
};

TEST(CommandTest, RunEndingKillsEndsAndTellsWhichEndWins) {
    const auto C = RunVerdict::Continue, S = RunVerdict::Stop, K = RunVerdict::Kill;
    const Case cases[] = {
        {"no limit, no verdict: its own end",
         0,
         10000,
         {{100, C, Act::None}, {99999, C, Act::None}},
         How::Exited,
         3,
         How::Exited,
         3},
        {"its signal, as it came",
         0,
         10000,
         {{100, C, Act::None}},
         How::Signaled,
         9,
         How::Signaled,
         9},
        {"killed at its time limit",
         1000,
         10000,
         {{999, C, Act::None}, {1000, C, Act::Kill}, {1100, C, Act::None}},
         How::Signaled,
         9,
         How::TimedOut,
         0},
        {"a success beats the time-out",
         1000,
         10000,
         {{1000, C, Act::Kill}},
         How::Exited,
         0,
         How::Exited,
         0},
        {"a time-out beats a Kill asked at the same look",
         1000,
         10000,
         {{1000, K, Act::Kill}},
         How::Signaled,
         9,
         How::TimedOut,
         0},
        {"a Stop ends gently, then by force after the grace",
         0,
         10000,
         {{100, S, Act::Terminate},
          {5000, S, Act::None},
          {10099, S, Act::None},
          {10100, S, Act::Kill},
          {20000, S, Act::None}},
         How::Signaled,
         9,
         How::Ended,
         0},
        {"a requested end that exits 1",
         0,
         10000,
         {{100, S, Act::Terminate}},
         How::Exited,
         1,
         How::Ended,
         0},
        {"a success beats a requested end",
         0,
         10000,
         {{100, S, Act::Terminate}},
         How::Exited,
         0,
         How::Exited,
         0},
        {"the time limit during the grace",
         1000,
         10000,
         {{100, S, Act::Terminate}, {1000, S, Act::Kill}},
         How::Signaled,
         9,
         How::TimedOut,
         0},
        {"a Kill during the grace",
         0,
         10000,
         {{100, S, Act::Terminate}, {200, K, Act::Kill}},
         How::Signaled,
         9,
         How::Ended,
         0},
        {"no gentle end: a Stop kills at once",
         0,
         0,
         {{100, S, Act::Kill}},
         How::Exited,
         1,
         How::Ended,
         0},
        {"a Kill", 0, 10000, {{100, K, Act::Kill}}, How::Signaled, 9, How::Ended, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunEnding ending(c.timeoutMs, 0, c.graceMs);
        bool killed = false;
        for (const Look &look : c.looks) {
            int asked = 0;
            const Act act = ending.next(
                [&] {
                    ++asked;
                    return look.verdict;
                },
                look.nowMs);
            EXPECT_EQ(act, look.act) << "at " << look.nowMs;
            // Once killed, nothing is left to ask.
            EXPECT_EQ(asked, killed ? 0 : 1) << "at " << look.nowMs;
            killed = killed || act == Act::Kill;
        }
        CommandEnd exited;
        exited.how = c.exited;
        exited.status = c.status;
        const CommandEnd end = ending.end(exited);
        EXPECT_EQ(end.how, c.how);
        EXPECT_EQ(end.status, c.endStatus);
    }
}

} // namespace
} // namespace taskdrop::tool
