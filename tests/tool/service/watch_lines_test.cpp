// The service status line: what was taken and what waits.
#include "scripted_folders.hpp"
#include "service/watch_lines.hpp"
#include "watch/consumer.hpp"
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

TEST(WatchLines, StartSaysWhatIsDoneWithEachTask) {
    testsupport::ScriptedFolders fs;
    const struct {
        const char *claim;
        bool remove, once;
        const char *command;
        std::size_t jobs;
        const char *then;
    } rows[] = {
        {"", false, false, "", 1, "printing each task once, moving nothing"},
        {"out", false, true, "", 1,
         "claiming into out; ending once what is there is taken"},
        {"", true, false, "", 1, "deleting each task once taken"},
        {"out", false, false, "./handle", 4,
         "claiming into out and running ./handle for each task (4 at once), done there "
         "once it succeeds"},
        {"", true, false, "sh -c x", 1,
         "running sh -c x for each task (1 at once), deleting the task once it "
         "succeeds"},
    };
    for (const auto &row : rows) {
        ConsumerOptions o;
        o.folders = {"in"};
        o.settleMs = 2000;
        o.claimDir = row.claim;
        o.remove = row.remove;
        o.once = row.once;
        const std::string line = StartupLine(o, fs, row.command, row.jobs);
        EXPECT_EQ(line.substr(line.find(';') + 2), row.then) << line;
        EXPECT_EQ(line.rfind("watching in (", 0), 0u) << line;
    }
}

} // namespace
} // namespace taskdrop::tool
