// How a task leaves: the words a failure gives for how its last attempt
// ended, as its record and its report say them.
#include "exec/task_outcomes.hpp"

#include <gtest/gtest.h>

namespace taskdrop::tool {
namespace {

TEST(TaskOutcomesTest, AnAttemptsEndInWords) {
    const auto End = [](CommandEnd::How how, int status, std::string error = {}) {
        CommandEnd end;
        end.how = how;
        end.status = status;
        end.error = std::move(error);
        return end;
    };
    using How = CommandEnd::How;
    const struct {
        CommandEnd end;
        std::int64_t timeoutMs;
        std::string text;
    } rows[] = {
        {End(How::Exited, 3), 0, "exit status 3"},
        {End(How::Exited, 255), 5000, "exit status 255"},
        {End(How::Signaled, 9), 0, "killed by signal 9"},
        {End(How::TimedOut, 0), 1000, "timed out after 1 s"},
        {End(How::TimedOut, 0), 1500, "timed out after 1.5 s"},
        {End(How::TimedOut, 0), 1949, "timed out after 1.9 s"},
        {End(How::TimedOut, 0), 1950, "timed out after 2 s"},
        {End(How::TimedOut, 0), 250, "timed out after 0.3 s"},
        {End(How::TimedOut, 0), 120000, "timed out after 120 s"},
        {End(How::Ended, 0), 0, "ended by watch"},
        {End(How::NotStarted, 0, "cannot make a pipe: Too many open files"), 0,
         "not started: cannot make a pipe: Too many open files"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(AttemptEndText(row.end, row.timeoutMs), row.text);
}

} // namespace
} // namespace taskdrop::tool
