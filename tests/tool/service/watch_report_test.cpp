// What watch's main loop tells the service manager and when, over scripted
// folders and clocks.
#include "scripted_folders.hpp"
#include "service/watch_report.hpp"
#include "task_name.hpp"
#include "test_support.hpp"
#include "watch/consumer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace taskdrop::tool {
namespace {

using testsupport::Line;

// What the service manager is told, as a test's datagram socket would
// receive it.
struct Told : ServiceManager {
    std::vector<std::pair<std::int64_t, std::string>> messages;
    std::int64_t watchdogMs = 0;
    testsupport::ScriptedFolders *fs = nullptr;
    void note(const std::string &m) { messages.emplace_back(fs->now, m); }
    void ready() override { note("READY"); }
    void status(const std::string &line) override { note("STATUS=" + line); }
    std::int64_t watchdogIntervalMs() const override { return watchdogMs; }
    void watchdog() override { note("WATCHDOG"); }
    void reloading() override { note("RELOADING"); }
    void stopping() override { note("STOPPING"); }
    std::vector<std::int64_t> times(const std::string &prefix) const {
        std::vector<std::int64_t> t;
        for (const auto &[when, m] : messages)
            if (m.rfind(prefix, 0) == 0) t.push_back(when);
        return t;
    }
};

class ServiceLoop : public ::testing::Test {
  protected:
    testsupport::ScriptedFolders fs;
    Told told;
    ConsumerOptions options;
    void SetUp() override {
        told.fs = &fs;
        options.folders = {"in"};
        options.intervalMs = 1000;
        options.stopRequested = [this] { return fs.stop.load(); };
    }
    // Runs watch until the clock shows `untilMs`.
    void runUntil(std::int64_t untilMs) {
        Consumer consumer(fs, options, [](const TaskReport &) {});
        WatchReporter::Options o;
        o.intervalMs = options.intervalMs;
        WatchReporter reporter(fs, told, consumer, ConsumerStats{}, o);
        consumer.setTick([&reporter] { return reporter.tick(); });
        fs.onWait = [this, untilMs] {
            if (fs.now >= untilMs) fs.stop = true;
        };
        std::string error;
        ASSERT_EQ(consumer.run(error), 0) << error;
    }
};

// READY first, once watching; then STATUS every interval with what was
// taken; the watchdog at its own interval.
TEST_F(ServiceLoop, ReadyThenStatusEveryIntervalAndTheWatchdogAtItsOwn) {
    told.watchdogMs = 300;
    fs.put("in/" + TaskLeaf(1), Line(1));
    fs.put("in/" + TaskLeaf(2), Line(2));
    runUntil(fs.now + 5000);
    ASSERT_FALSE(told.messages.empty());
    EXPECT_EQ(told.messages.front().second, "READY");
    EXPECT_EQ(told.times("READY").size(), 1u);
    const auto status = told.times("STATUS");
    ASSERT_GE(status.size(), 5u);
    for (std::size_t i = 1; i < status.size(); ++i)
        EXPECT_EQ(status[i] - status[i - 1], 1000) << i;
    EXPECT_EQ(told.messages.back().second.substr(0, 6), "STATUS");
    bool sawTaken = false;
    for (const auto &[when, m] : told.messages)
        sawTaken = sawTaken || m == "STATUS=taken 2, waiting 0";
    EXPECT_TRUE(sawTaken);
    const auto pings = told.times("WATCHDOG");
    ASSERT_GE(pings.size(), 16u);
    for (std::size_t i = 1; i < pings.size(); ++i)
        EXPECT_LE(pings[i] - pings[i - 1], 300) << i;
}

// A long pass keeps pinging (the loop is at work); a look that hangs
// stops the pings until it returns.
TEST_F(ServiceLoop, PingsComeFromTheLoopAndStopWhileItHangs) {
    told.watchdogMs = 500;
    for (int i = 1; i <= 400; ++i)
        fs.put("in/" + TaskLeaf(i), Line(i));
    const std::int64_t start = fs.now;
    const std::string stuck = "in/" + TaskLeaf(300);
    fs.beforeLook = [this, stuck](const std::string &path) {
        fs.now += path == stuck ? 20000 : 25; // 400 looks: 10 s, one of 20 s
    };
    runUntil(start + 40000);
    const auto pings = told.times("WATCHDOG");
    std::size_t duringPass = 0;
    std::int64_t longestGap = 0;
    for (std::size_t i = 1; i < pings.size(); ++i) {
        if (pings[i] < start + 7000) ++duringPass;
        longestGap = std::max(longestGap, pings[i] - pings[i - 1]);
    }
    EXPECT_GE(duringPass, 12u);   // every half second of the busy pass
    EXPECT_GE(longestGap, 20000); // none while the look hung
    EXPECT_LE(longestGap, 20000 + 500);
}

} // namespace
} // namespace taskdrop::tool
