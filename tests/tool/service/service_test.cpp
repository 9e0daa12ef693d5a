// watch as a service, over scripted folders and clocks: the settings file
// and the command line it stands for, the unit's drop-in, what the main loop
// tells the service manager and when, the metrics text, the progress line.
#include "scripted_folders.hpp"
#include "service/metrics.hpp"
#include "service/unit_settings.hpp"
#include "service/watch_config.hpp"
#include "service/watch_lines.hpp"
#include "service/watch_report.hpp"
#include "task_name.hpp"
#include "test_support.hpp"
#include "text/duration.hpp"
#include "text/progress_line.hpp"
#include "watch/consumer.hpp"
#include "watch/summary.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

using testsupport::Line;

// The watch command's options as the settings file checks its keys.
struct WatchOptions {
    CLI::App app;
    CLI::App *watch = app.add_subcommand("watch");
    std::vector<std::string> folders, moreFolders;
    std::string claim, config;
    bool json = false, remove = false;
    int interval = 0;
    WatchOptions() {
        watch->add_option("folders", folders);
        watch->add_option("--folder", moreFolders)->allow_extra_args(false);
        watch->add_option("--claim", claim);
        watch->add_option("--config", config);
        watch->add_option("--interval", interval);
        watch->add_flag("--json", json);
        watch->add_flag("--delete", remove);
    }
};

std::vector<ConfigEntry> Parsed(const std::string &text) {
    std::vector<ConfigEntry> entries;
    std::string error;
    EXPECT_TRUE(ParseConfig(text, "t.conf", entries, error)) << error;
    return entries;
}

// Values are taken as they are: nothing a shell or an INI reader would
// do to them.
TEST(WatchConfig, ValuesAreTheRestOfTheLineAsItIs) {
    const struct {
        const char *line;
        const char *key;
        const char *value; // nullptr: a switch
    } rows[] = {
        {"folder = /srv/in box", "folder", "/srv/in box"},
        {"folder=/srv/$HOME;x", "folder", "/srv/$HOME;x"},
        {"folder = /a 'b' \"c\" #d", "folder", "/a 'b' \"c\" #d"},
        {"  claim\t=\t/srv/taken  ", "claim", "/srv/taken"},
        {"folder = \" padded \"", "folder", " padded "},
        {"folder = \"\"x\"\"", "folder", "\"x\""},
        {"folder = a=b", "folder", "a=b"},
        {"json", "json", nullptr},
        {"max-size = 10\r", "max-size", "10"},
    };
    for (const auto &row : rows) {
        const auto entries = Parsed(std::string("# c\n\n") + row.line + "\n");
        ASSERT_EQ(entries.size(), 1u) << row.line;
        EXPECT_EQ(entries[0].line, 3u);
        EXPECT_EQ(entries[0].key, row.key) << row.line;
        if (row.value == nullptr)
            EXPECT_FALSE(entries[0].value.has_value()) << row.line;
        else
            EXPECT_EQ(entries[0].value.value_or("(none)"), row.value) << row.line;
    }
}

TEST(WatchConfig, LinesThatAreNoSettingNameTheirLine) {
    using namespace std::string_literals;
    for (const std::string &bad : {"Folder = /x"s, "= /x"s, "folder /x"s, "folder ="s,
                                   "folder = \"\""s, "-x = 1"s, "folder = a\0b"s}) {
        std::vector<ConfigEntry> entries;
        std::string error;
        EXPECT_FALSE(ParseConfig("json\n" + bad + "\n", "t.conf", entries, error))
            << bad;
        EXPECT_EQ(error.rfind("t.conf:2: ", 0), 0u) << error;
    }
}

// Settings files in a folder of the test's own, removed with it.
std::string Write(const testsupport::TempFolder &folder, const std::string &name,
                  const std::string &text) {
    const std::string path = folder / name;
    testsupport::WriteBytes(path, text);
    return path;
}

TEST(WatchConfig, StandsForOptionsAndFoldersOnTheCommandLine) {
    const testsupport::TempFolder folder;
    const std::string path = Write(folder, "watch.conf",
                                   "folder = /in one\nclaim = -odd\n"
                                   "json\nuser = someone\nfolder = /two\n");
    WatchOptions w;
    std::vector<std::string> args{"watch",    "--interval", "5",
                                  "--config", path,         "three"};
    std::string error;
    ASSERT_TRUE(WithWatchConfigRead(args, *w.watch, error)) << error;
    // Where --config stood, the file kept (for a reload), and the settings;
    // unit keys left out.
    EXPECT_EQ(args,
              (std::vector<std::string>{"watch", "--interval", "5", "--config=" + path,
                                        "--folder=/in one", "--claim=-odd", "--json",
                                        "--folder=/two", "three"}));
    std::reverse(args.begin(), args.end());
    w.app.parse(args);
    EXPECT_EQ(w.folders, (std::vector<std::string>{"three"}));
    EXPECT_EQ(w.moreFolders, (std::vector<std::string>{"/in one", "/two"}));
    EXPECT_EQ(w.claim, "-odd");
    EXPECT_TRUE(w.json);
    EXPECT_EQ(w.interval, 5);
    EXPECT_EQ(w.config, path);
}

TEST(WatchConfig, KeysThatWatchDoesNotTakeAreRefused) {
    const struct {
        const char *text;
        const char *why;
    } rows[] = {
        {"colour = red\n", "t2.conf:1: watch has no setting colour"},
        {"config = /x\n", "t2.conf:1: watch has no setting config"},
        {"json = yes\n", "t2.conf:1: json is a switch"},
        {"claim\n", "t2.conf:1: claim needs a value"},
        {"folder\n", "t2.conf:1: folder needs a value"},
    };
    const testsupport::TempFolder folder;
    for (const auto &row : rows) {
        const std::string path = Write(folder, "t2.conf", row.text);
        WatchOptions w;
        std::vector<std::string> args{"watch", "--config=" + path};
        std::string error;
        EXPECT_FALSE(WithWatchConfigRead(args, *w.watch, error)) << row.text;
        EXPECT_NE(error.find(row.why), std::string::npos) << error;
    }
    WatchOptions w;
    std::vector<std::string> args{"watch", "--config", folder / "none.conf"};
    std::string error;
    EXPECT_FALSE(WithWatchConfigRead(args, *w.watch, error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST(UnitSettings, FoldersBecomeWritableAndMountedQuoted) {
    std::vector<std::string> warnings;
    const std::string text = UnitDropIn(Parsed("folder = /srv/in box\n"
                                               "claim = /srv/100%\n"
                                               "metrics = /var/m/t.prom\n"
                                               "writable = /srv/out\n"
                                               "user = td\ngroup = tasks\njson\n"),
                                        "t.conf", warnings);
    EXPECT_TRUE(warnings.empty());
    for (const char *line :
         {"[Unit]\nRequiresMountsFor=\"/srv/in "
          "box\"\nRequiresMountsFor=\"/srv/100%%\"\n",
          "ReadWritePaths=\"-/srv/in box\"\n", "ReadWritePaths=\"-/srv/100%%\"\n",
          "ReadWritePaths=\"-/var/m\"\n", "ReadWritePaths=\"-/srv/out\"\n",
          "DynamicUser=no\nUser=td\n", "SupplementaryGroups=tasks\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_EQ(text.find("RequiresMountsFor=\"/srv/out\""), std::string::npos) << text;
}

TEST(UnitSettings, PathsAUnitFileCannotSayAreLeftOutWithAWarning) {
    for (const char *line : {"folder = relative/in", "folder = /a\"b", "claim = /a\\b",
                             "folder = /a\tb"}) {
        std::vector<std::string> warnings;
        const std::string text =
            UnitDropIn(Parsed(std::string(line) + "\n"), "t.conf", warnings);
        EXPECT_EQ(warnings.size(), 1u) << line;
        EXPECT_EQ(text.find("ReadWritePaths"), std::string::npos) << line;
    }
    EXPECT_TRUE(IsPlainInstance("tasks-2_b.c"));
    for (const char *name : {"", "a b", "a/b", "a\\x20"})
        EXPECT_FALSE(IsPlainInstance(name)) << name;
}

TEST(Metrics, HistogramBucketsHoldTheirBound) {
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

// Each series once, with its label; the buckets cumulative up to +Inf,
// which equals the count.
TEST(Metrics, TextIsAnExpositionOfTheStats) {
    ConsumerStats s;
    s.taken = 5;
    s.abandoned = 1;
    s.failed = 2;
    s.errors = 3;
    s.claimsLost = 4;
    s.waiting = 7;
    s.beingWritten = 1;
    s.inProgress = 6;
    for (double v : {0.0005, 0.02, 0.02, 3.0, 100.0})
        s.closeToEmit.observe(v);
    const std::string text = MetricsText(s, "a\"b", 2500);
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) continue;
        const std::size_t space = line.rfind(' ');
        EXPECT_NE(line.find("consumer=\"a\\\"b\""), std::string::npos) << line;
        EXPECT_TRUE(
            values.emplace(line.substr(0, space), line.substr(space + 1)).second)
            << line;
    }
    const auto value = [&](const std::string &name, const std::string &more = "") {
        return values["taskdrop_" + name + "{consumer=\"a\\\"b\"" + more + "}"];
    };
    EXPECT_EQ(value("tasks_taken_total"), "5");
    EXPECT_EQ(value("tasks_abandoned_total"), "1");
    EXPECT_EQ(value("tasks_failed_total"), "2");
    EXPECT_EQ(value("errors_total"), "3");
    EXPECT_EQ(value("claims_lost_total"), "4");
    EXPECT_EQ(value("tasks_waiting"), "7");
    EXPECT_EQ(value("tasks_being_written"), "1");
    EXPECT_EQ(value("tasks_in_progress"), "6");
    EXPECT_EQ(value("oldest_waiting_age_seconds"), "2.5");
    EXPECT_EQ(value("close_to_emit_seconds_bucket", ",le=\"0.001\""), "1");
    EXPECT_EQ(value("close_to_emit_seconds_bucket", ",le=\"0.025\""), "3");
    EXPECT_EQ(value("close_to_emit_seconds_bucket", ",le=\"60\""), "4");
    EXPECT_EQ(value("close_to_emit_seconds_bucket", ",le=\"+Inf\""), "5");
    EXPECT_EQ(value("close_to_emit_seconds_count"), "5");
    EXPECT_EQ(text.find("\n# TYPE taskdrop_tasks_taken_total counter\n") !=
                  std::string::npos,
              true);
    EXPECT_NE(text.find("# TYPE taskdrop_close_to_emit_seconds histogram\n"),
              std::string::npos);
    EXPECT_EQ(
        MetricsText(ConsumerStats{}, "x", std::nullopt)
                .find("taskdrop_oldest_waiting_age_seconds{consumer=\"x\"} 0\n") !=
            std::string::npos,
        true);
    EXPECT_EQ(MetricsConsumerName("/var/lib/node/taskdrop-tasks.prom"),
              "taskdrop-tasks");
}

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
    EXPECT_EQ(DurationText(400), "0.4 s");
    EXPECT_EQ(DurationText(12400), "12 s");
    EXPECT_EQ(DurationText(7500000), "2 h 5 min");
}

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
        options.stopRequested = [this] { return fs.stop; };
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
