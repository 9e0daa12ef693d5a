// The consumer behind `watch` over a scripted folder and clock: order,
// settling, leftovers, claims that lose races, and a name's lifetime.
#include "code_page.hpp"
#include "consumer.hpp"
#include "scripted_folders.hpp"
#include "task_name.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

std::string Line(int id) {
    return std::to_string(id) + ";a;b;0.50000;0.00000;0.00000;0.000;0;z\r\n";
}

struct Emitted {
    std::string file;
    std::int64_t count;
    std::string problem;
    int field1;
    std::string recordError; // why the content is no task
    std::size_t readings;
};

class WatchTest : public ::testing::Test {
  protected:
    testsupport::ScriptedFolders fs;
    std::vector<Emitted> out;

    Consumer make(ConsumerOptions o) {
        if (o.folders.empty()) o.folders = {"in"};
        Consumer c(fs, o, [this](const TaskReport &r) {
            const bool task = r.problem.empty() && r.record.total > 0;
            out.push_back({r.file, r.count.value_or(-1), r.problem,
                           task ? r.record.splits[0].field1 : -1, r.record.error,
                           r.record.splits.size()});
        });
        std::string error;
        EXPECT_TRUE(c.start(error)) << error;
        return c;
    }
    void pass(Consumer &c) {
        std::string error;
        ASSERT_TRUE(c.pass(nullptr, error)) << error;
    }
    // Once, just before this consumer renames `path`: another consumer
    // claims the file read, and a writer puts `content` under the name.
    void swapBeforeClaim(const std::string &path, const std::string &content,
                         bool writing) {
        fs.beforeMove = [this, path, content, writing,
                         swapped = false](const std::string &from) mutable {
            if (swapped || from != path) return;
            swapped = true;
            fs.files.erase(path);
            fs.put(path, content, writing);
        };
    }
    std::vector<int> tasks() const {
        std::vector<int> ids;
        for (const auto &e : out)
            if (e.problem.empty()) ids.push_back(e.field1);
        return ids;
    }
};

TEST_F(WatchTest, TasksFoundTogetherComeInCountOrderAcrossFolders) {
    // The folders' counts interleave: neither folder order nor the order of
    // creation is count order.
    const std::pair<long long, const char *> files[] = {
        {7, "in2/"}, {3, "in/"},  {100000000000000LL, "in/"},
        {1, "in2/"}, {12, "in/"}, {20, "in2/"}};
    for (const auto &[count, folder] : files)
        fs.put(folder + TaskLeaf(count), Line(static_cast<int>(count % 100)));
    ConsumerOptions o;
    o.folders = {"in", "in2"};
    Consumer c = make(o);
    pass(c);
    std::vector<std::int64_t> counts;
    for (const auto &e : out)
        counts.push_back(e.count);
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 3, 7, 12, 20, 100000000000000LL}));
}

TEST_F(WatchTest, AFileItsWriterHoldsIsNeverTakenNorAbandoned) {
    // Complete-looking content (a text may end in CR LF) while still open.
    fs.put("in/" + TaskLeaf(1), Line(1), true);
    ConsumerOptions o;
    o.abandonMs = 100;
    Consumer c = make(o);
    for (int i = 0; i < 5; ++i, fs.now += 1000)
        pass(c);
    EXPECT_TRUE(out.empty());
    fs.files["in/" + TaskLeaf(1)].writing = false;
    pass(c);
    EXPECT_EQ(tasks(), std::vector<int>{1});
}

TEST_F(WatchTest, OnAShareAFileIsTakenOnlyOnceUnchangedForTheSettleTime) {
    fs.share = true;
    const std::string path = "in/" + TaskLeaf(1);
    fs.put(path, Line(1).substr(0, 10));
    ConsumerOptions o;
    o.settleMs = 500;
    Consumer c = make(o);
    pass(c);
    fs.now += 400;
    fs.files[path].content = Line(1); // grows: the settle time starts again
    fs.files[path].mtimeNs = fs.wallNs();
    pass(c);
    fs.now += 400;
    pass(c);
    EXPECT_TRUE(out.empty()) << "taken 400 ms after its last change";
    EXPECT_TRUE(c.inProgress());
    fs.now += 100;
    pass(c);
    EXPECT_EQ(tasks(), std::vector<int>{1});
}

// A share tells of a writer only through the file: a length that stays while
// the modification time moves is a writer still at it.
TEST_F(WatchTest, OnAShareAFileWhoseTimeKeepsMovingIsNeitherTakenNorAbandoned) {
    fs.share = true;
    const std::string whole = "in/" + TaskLeaf(1), part = "in/" + TaskLeaf(2);
    fs.put(whole, Line(1));
    fs.put(part, Line(2).substr(0, 10));
    ConsumerOptions o;
    o.settleMs = 500;
    o.abandonMs = 1000;
    Consumer c = make(o);
    for (int i = 0; i < 10; ++i, fs.now += 400) {
        pass(c);
        // Rewritten in place: the same bytes, a later time.
        for (const std::string &path : {whole, part})
            fs.files[path].mtimeNs = fs.wallNs();
    }
    EXPECT_TRUE(out.empty()) << "taken or abandoned while its time moved";
    pass(c); // the last change seen
    fs.now += 1000;
    pass(c);
    EXPECT_EQ(tasks(), std::vector<int>{1});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].problem == "abandoned: no line end" ||
                out[1].problem == "abandoned: no line end");
}

// A leftover is found in the folder, or is the newer file that a claim moved
// by mistake (and that is looked at where it is now): reported alike.
TEST_F(WatchTest, LeftoversAreReportedOnceWhenOldAndMovedAside) {
    struct Case {
        std::string content;
        const char *why;
    };
    const std::string path = "in/" + TaskLeaf(5);
    for (const bool movedByMistake : {false, true}) {
        for (const Case &k :
             {Case{"", "empty"}, Case{Line(3).substr(0, 12), "no line end"},
              Case{Line(4).substr(0, Line(4).size() - 2), "no line end"},
              Case{"3;a;b\r\n", "no Field4: the line ends"}}) {
            SCOPED_TRACE(k.content + (movedByMistake ? " moved by mistake" : " found"));
            fs.files.clear();
            out.clear();
            fs.beforeMove = nullptr;
            if (movedByMistake) {
                fs.put(path, Line(1));
                swapBeforeClaim(path, k.content, false);
            } else {
                fs.put(path, k.content);
            }
            ConsumerOptions o;
            o.abandonMs = 2000;
            o.claimDir = "out";
            Consumer c = make(o);
            pass(c);
            fs.now += 1999;
            pass(c);
            EXPECT_TRUE(out.empty()) << "abandoned too early";
            fs.now += 1;
            pass(c);
            fs.now += 5000;
            pass(c);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].problem, std::string("abandoned: ") + k.why);
            EXPECT_EQ(out[0].recordError, k.why);
            EXPECT_EQ(out[0].readings, 0u);
            EXPECT_EQ(out[0].file, "out/abandoned/" + TaskLeaf(5));
            EXPECT_EQ(out[0].count, 5);
            EXPECT_TRUE(fs.files.count("out/abandoned/" + TaskLeaf(5)));
        }
    }
}

TEST_F(WatchTest, NamesTakenInTheClaimFolderAreKeptAndTheTaskGoesBeside) {
    fs.put("out/" + TaskLeaf(9), "earlier");
    fs.put("out/" + TaskLeaf(9) + ".1", "earlier too");
    fs.put("in/" + TaskLeaf(9), Line(9));
    ConsumerOptions o;
    o.claimDir = "out";
    Consumer c = make(o);
    pass(c);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].file, "out/" + TaskLeaf(9) + ".2");
    EXPECT_EQ(out[0].count, 9);
    EXPECT_EQ(fs.files["out/" + TaskLeaf(9)].content, "earlier");
    EXPECT_EQ(fs.files["out/" + TaskLeaf(9) + ".1"].content, "earlier too");
}

TEST_F(WatchTest, ALostClaimEmitsNothing) {
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "--delete" : "--claim");
        fs.files.clear();
        out.clear();
        fs.put("in/" + TaskLeaf(2), Line(2));
        fs.beforeMove = [this](const std::string &from) { fs.files.erase(from); };
        ConsumerOptions o;
        if (remove)
            o.remove = true;
        else
            o.claimDir = "out";
        Consumer c = make(o);
        pass(c);
        EXPECT_TRUE(out.empty());
    }
}

// Another consumer takes the file read, a writer uses the name again at once
// (neighbouring milliseconds share a count), and only then does this
// consumer's rename run: it moves the newer file, still being written.
TEST_F(WatchTest, AClaimThatMovesANewerFileTakesThatOneWhenComplete) {
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "--delete" : "--claim");
        fs.files.clear();
        out.clear();
        const std::string path = "in/" + TaskLeaf(2);
        fs.put(path, Line(1));
        swapBeforeClaim(path, Line(2), true); // the next writer, still writing
        ConsumerOptions o;
        if (remove)
            o.remove = true;
        else
            o.claimDir = "out";
        Consumer c = make(o);
        pass(c);
        EXPECT_TRUE(out.empty()) << "emitted what another consumer took";
        EXPECT_FALSE(fs.files.count(path));
        for (auto &[p, f] : fs.files)
            f.writing = false;
        pass(c);
        EXPECT_EQ(tasks(), std::vector<int>{2});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].count, 2);
        if (remove) {
            EXPECT_TRUE(fs.files.empty());
        }
    }
}

TEST_F(WatchTest, WithoutClaimEachFileOnceForItsLifeAndAgainWhenWrittenAgain) {
    const std::string path = "in/" + TaskLeaf(4);
    fs.put(path, Line(1));
    Consumer c = make({});
    pass(c);
    pass(c);
    EXPECT_EQ(tasks(), std::vector<int>{1});
    fs.files.erase(path);
    pass(c); // the name disappears and is forgotten
    fs.put(path, Line(2));
    pass(c);
    pass(c);
    EXPECT_EQ(tasks(), (std::vector<int>{1, 2}));
    // Replaced between two passes, without a pass seeing the name gone.
    fs.put(path, Line(3));
    pass(c);
    EXPECT_EQ(tasks(), (std::vector<int>{1, 2, 3}));
}

// File systems give a freed inode number to the next file (tmpfs, ext4): a
// task written again under its name may have the same one.
TEST_F(WatchTest, WithoutClaimATaskWrittenAgainWithTheSameInodeIsPrintedAgain) {
    const std::string path = "in/" + TaskLeaf(4);
    fs.put(path, Line(1));
    const std::uint64_t inode = fs.files[path].inode;
    const auto rewrite = [&](int id) {
        fs.now += 10;
        fs.put(path, Line(id));
        fs.files[path].inode = inode;
    };
    Consumer c = make({});
    pass(c);
    // Gone in a pass, then written again.
    fs.files.erase(path);
    pass(c);
    rewrite(2);
    pass(c);
    pass(c);
    // Written again between two passes, told by its writer's close.
    rewrite(3);
    std::string error;
    const std::vector<Changed> closed{{0, TaskLeaf(4)}};
    ASSERT_TRUE(c.pass(&closed, error)) << error;
    pass(c);
    EXPECT_EQ(tasks(), (std::vector<int>{1, 2, 3}));
}

TEST_F(WatchTest, WithDeleteADeleteThatFailsIsReportedAndTheExitIsNotZero) {
    fs.put("in/" + TaskLeaf(1), Line(1));
    fs.removeFails = true;
    ConsumerOptions o;
    o.folders = {"in"};
    o.remove = true;
    o.once = true;
    Consumer c(fs, o, [](const TaskReport &) {});
    std::string error;
    EXPECT_NE(c.run(error), 0);
    EXPECT_NE(error.find("cannot delete"), std::string::npos) << error;
    EXPECT_NE(error.find("Operation not permitted"), std::string::npos) << error;
}

// A folder that goes away is said once; the others are consumed meanwhile,
// and it is consumed again when it is back.
TEST_F(WatchTest, ALostFolderIsSaidOnceAndTakenUpAgainWhileTheOthersGoOn) {
    std::vector<FolderNotice> notices;
    ConsumerOptions o;
    o.folders = {"in", "in2"};
    o.notice = [&](const FolderNotice &n) { notices.push_back(n); };
    Consumer c = make(o);
    pass(c);
    fs.unreadable.insert("in2");
    fs.put("in/" + TaskLeaf(1), Line(1));
    pass(c);
    fs.put("in/" + TaskLeaf(2), Line(2));
    pass(c);
    EXPECT_EQ(tasks(), (std::vector<int>{1, 2}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].folder, "in2");
    EXPECT_TRUE(notices[0].lost);
    EXPECT_EQ(notices[0].text, "cannot read the folder: No such file or directory");
    EXPECT_EQ(c.stats().foldersLost, 1u);
    fs.unreadable.clear();
    fs.put("in2/" + TaskLeaf(3), Line(3));
    pass(c);
    EXPECT_EQ(tasks(), (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_FALSE(notices[1].lost);
    // None left: the pass fails.
    fs.unreadable = {"in", "in2"};
    std::string error;
    EXPECT_FALSE(c.pass(nullptr, error));
    EXPECT_NE(error.find("no folder is left"), std::string::npos) << error;
}

TEST_F(WatchTest, AClaimFolderThatGoesAwayIsSaidOnceAndTasksWaitForIt) {
    std::vector<FolderNotice> notices;
    ConsumerOptions o;
    o.claimDir = "out";
    o.notice = [&](const FolderNotice &n) { notices.push_back(n); };
    Consumer c = make(o);
    fs.deleted = {"out", "out/abandoned", "out/failed"};
    fs.put("in/" + TaskLeaf(1), Line(1));
    pass(c);
    pass(c);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(fs.files.count("in/" + TaskLeaf(1))) << "the task is not waiting";
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].lost);
    EXPECT_EQ(notices[0].folder, "out");
    EXPECT_EQ(c.stats().claimsLost, 0u);
    fs.deleted.erase("out"); // made again by someone
    pass(c);
    EXPECT_EQ(tasks(), std::vector<int>{1});
    EXPECT_TRUE(fs.files.count("out/" + TaskLeaf(1)));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_FALSE(notices[1].lost);
    EXPECT_TRUE(fs.deleted.empty()) << "the folders it holds are not made again";
}

// Another writer's bytes that the code page does not decode: never handed
// on, never lost from sight, never deleted.
TEST_F(WatchTest, ATaskThatDoesNotDecodeIsSetAsideWithWhy) {
    const std::string leaf = TaskLeaf(6);
    const std::string line = "6;caf\xE9;b;0.50000;0.00000;0.00000;0.000;0;z\r\n";
    for (const char *mode : {"--claim", "--delete", "neither"}) {
        SCOPED_TRACE(mode);
        fs.files.clear();
        out.clear();
        fs.put("in/" + leaf, line);
        ConsumerOptions o;
        o.codePage = CodePage::Named("utf-8");
        o.claimDir = mode == std::string("--claim") ? "out" : "";
        o.remove = mode == std::string("--delete");
        Consumer c = make(o);
        pass(c);
        pass(c);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].problem, "Field2 does not decode from code page UTF-8");
        EXPECT_EQ(out[0].readings, 1u) << "its fields are not kept for printing";
        EXPECT_EQ(c.stats().errors, 1u);
        if (o.claimDir.empty()) {
            EXPECT_EQ(out[0].file, "in/" + leaf);
            EXPECT_TRUE(fs.files.count("in/" + leaf)) << "not left in place";
            continue;
        }
        EXPECT_EQ(out[0].file, "out/failed/" + leaf);
        EXPECT_EQ(fs.files["out/failed/" + leaf].content, line);
        const std::string why = fs.files["out/failed/" + leaf + ".error.json"].content;
        EXPECT_NE(why.find("\"error\":\"Field2 does not decode from code page UTF-8\""),
                  std::string::npos)
            << why;
        EXPECT_NE(why.find("\"file\":\"out/failed/" + leaf + "\""), std::string::npos)
            << why;
    }
}

// --once makes one pass that cannot wait for a leftover's age: where the
// writer is known to have closed the file, it is reported in that pass.
TEST_F(WatchTest, WithOnceAClosedFileThatIsNoTaskIsReportedInThatPass) {
    fs.put("in/" + TaskLeaf(3), Line(3).substr(0, 12)); // just closed
    ConsumerOptions o;
    o.once = true;
    o.claimDir = "out";
    Consumer c = make(o);
    pass(c);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].problem, "abandoned: no line end");
    EXPECT_EQ(out[0].file, "out/abandoned/" + TaskLeaf(3));
    EXPECT_FALSE(c.inProgress());
}

TEST_F(WatchTest, FilesThatAreNoTasksAreReportedOnce) {
    const std::pair<Look::Kind, std::string> rows[] = {
        {Look::Kind::Symlink, "symbolic link"},
        {Look::Kind::NotRegular, "not a regular file"},
        {Look::Kind::TooLarge,
         "larger than --max-size (" + std::to_string(Line(3).size()) + " bytes)"}};
    int n = 1;
    for (const auto &[kind, why] : rows) {
        fs.put("in/" + TaskLeaf(n), Line(n));
        fs.files["in/" + TaskLeaf(n)].kind = kind;
        ++n;
    }
    ConsumerOptions o;
    o.claimDir = "out";
    Consumer c = make(o);
    pass(c);
    pass(c);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].problem, rows[i].second);
        EXPECT_EQ(out[i].field1, -1);
        EXPECT_TRUE(fs.files.count("in/" + TaskLeaf(i + 1))) << "moved";
    }
}

// One pass over a folder holding one of each: the counts of what was done
// and the gauges of what is left, as the summary and the metrics read them.
TEST_F(WatchTest, StatsCountEachOutcomeAndWhatIsLeftWaiting) {
    fs.put("in/" + TaskLeaf(1), Line(1)); // taken
    fs.put("in/" + TaskLeaf(2), Line(2)); // another consumer takes it
    fs.put("in/" + TaskLeaf(3), "");      // a leftover
    fs.put("in/" + TaskLeaf(4), Line(4)); // no task: a link
    fs.files["in/" + TaskLeaf(4)].kind = Look::Kind::Symlink;
    fs.put("in/" + TaskLeaf(6), Line(6), true);        // still written
    fs.put("in/" + TaskLeaf(5), Line(5).substr(0, 9)); // incomplete, young
    fs.files["in/" + TaskLeaf(3)].mtimeNs = fs.wallNs() - 120'000'000'000LL;
    fs.beforeMove = [this](const std::string &from) {
        if (from == "in/" + TaskLeaf(2)) fs.files.erase(from);
    };
    ConsumerOptions o;
    o.claimDir = "out";
    Consumer c = make(o);
    pass(c);
    const ConsumerStats &s = c.stats();
    EXPECT_EQ(s.taken, 1u);
    EXPECT_EQ(s.claimsLost, 1u);
    EXPECT_EQ(s.abandoned, 1u);
    EXPECT_EQ(s.errors, 1u);
    EXPECT_EQ(s.waiting, 2u);
    EXPECT_EQ(s.oldestWaitingCount, std::optional<std::int64_t>(5));
    fs.files["in/" + TaskLeaf(6)].writing = false;
    fs.files["in/" + TaskLeaf(5)].content = Line(5);
    pass(c);
    EXPECT_EQ(s.taken, 3u);
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_FALSE(s.oldestWaitingCount.has_value());
}

// What the commands of watch --exec have room for bounds what a pass takes;
// the rest waits for a later pass (without a listing), in count order, and
// every task is claimed under its name of a task in progress.
TEST_F(WatchTest, APassTakesWhatItsCompanionHasRoomForAndTheRestLaterInCountOrder) {
    struct Room final : LoopCompanion {
        std::size_t free = 0;
        std::size_t room() override { return free; }
        bool serve(std::string &) override { return true; }
        std::int64_t nextDue() override { return 0; }
        bool idle() override { return true; }
        void finish() override {}
    } room;
    for (int count : {5, 1, 4, 2, 3})
        fs.put("in/" + TaskLeaf(count), Line(count));
    ConsumerOptions o;
    o.claimDir = "out";
    o.inProgressDirs = {"run"};
    Consumer c = make(o);
    std::vector<std::int64_t> taken;
    c.serveWith(&room);
    c.handOffTo([&](TaskReport &&report, const Taken &t) {
        EXPECT_EQ(report.file, "run/" + t.leaf + "~0");
        EXPECT_EQ(t.path, report.file);
        EXPECT_EQ(t.home, "in/" + t.leaf);
        taken.push_back(*report.count);
        --room.free;
    });
    room.free = 2;
    pass(c);
    EXPECT_EQ(taken, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(c.stats().waiting, 3u);
    EXPECT_EQ(c.stats().oldestWaitingCount, std::optional<std::int64_t>(3));
    // No listing: the names held are taken as room frees.
    std::string error;
    const std::vector<Changed> none;
    room.free = 2;
    ASSERT_TRUE(c.pass(&none, error)) << error;
    EXPECT_EQ(taken, (std::vector<std::int64_t>{1, 2, 3, 4}));
    room.free = 0;
    ASSERT_TRUE(c.pass(&none, error)) << error;
    EXPECT_EQ(taken.size(), 4u);
    room.free = 9;
    ASSERT_TRUE(c.pass(&none, error)) << error;
    EXPECT_EQ(taken, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    for (int count = 1; count <= 5; ++count)
        EXPECT_TRUE(fs.files.count("run/" + TaskLeaf(count) + "~0")) << count;
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace taskdrop::tool
