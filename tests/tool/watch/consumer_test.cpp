// The consumer behind `watch` over a scripted folder and clock: order,
// settling, leftovers, claims that lose races, and a name's lifetime.
#include "scripted_folders.hpp"
#include "task/code_page.hpp"
#include "task_name.hpp"
#include "watch/consumer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace taskdrop::tool {
namespace {

using testsupport::Line;

struct Emitted {
    std::string file;
    std::int64_t count;
    std::string problem;
    int field1;
    std::string recordError; // why the content is no task
    std::size_t readings;
    std::string complete;
    std::string field9;
};

class WatchTest : public ::testing::Test {
  protected:
    testsupport::ScriptedFolders fs;
    std::vector<Emitted> out;
    const std::vector<Changed> none_; // a pass without a scan

    Consumer make(ConsumerOptions o) {
        if (o.folders.empty()) o.folders = {"in"};
        Consumer c(fs, o, [this](const TaskReport &r) {
            const bool task = r.problem.empty() && r.record.total > 0;
            out.push_back({r.file, r.count.value_or(-1), r.problem,
                           task ? r.record.splits[0].field1 : -1, r.record.error,
                           r.record.splits.size(), CompletenessName(r.complete),
                           task ? r.record.splits[0].field9 : ""});
        });
        std::string error;
        EXPECT_TRUE(c.start(error)) << error;
        return c;
    }
    // Empty folders again, for the next case of a table.
    void reset() {
        fs.files.clear();
        fs.steps.clear();
        fs.looks.clear();
        fs.beforeMove = nullptr;
        fs.share = fs.byLink = fs.numbersNames = false;
        fs.deviceOfAll = 0;
        fs.listsIds = true;
        out.clear();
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

// Looked at when due, as the consumer runs: the settle time counts from the
// look that saw the last change, which comes at most a settle time after it.
TEST_F(WatchTest, OnAShareAFileIsTakenOnlyOnceUnchangedForTheSettleTime) {
    fs.share = true;
    const std::string path = "in/" + TaskLeaf(1);
    fs.put(path, Line(1).substr(0, 10));
    ConsumerOptions o;
    o.settleMs = 500;
    o.shareWorkers = 0;
    Consumer c = make(o);
    pass(c); // found
    const std::int64_t grows = fs.now + 400, end = fs.now + 3000;
    std::int64_t taken = -1;
    for (fs.now += 10; fs.now < end && taken < 0; fs.now += 10) {
        if (fs.now == grows) { // the settle time starts again
            fs.files[path].content = Line(1);
            fs.files[path].mtimeNs = fs.wallNs();
        }
        std::string error;
        ASSERT_TRUE(c.pass(&none_, error)) << error; // what is due by now
        if (!out.empty()) {
            taken = fs.now;
        } else if (fs.now > grows) {
            EXPECT_TRUE(c.inProgress()) << fs.now;
        }
    }
    EXPECT_EQ(tasks(), std::vector<int>{1});
    EXPECT_GE(taken, grows + o.settleMs)
        << "taken before it was unchanged for the settle time";
    EXPECT_LE(taken, grows + 2 * o.settleMs) << "taken long after it settled";
}

// An SMB client closes a file on the server up to a second after its
// writer's close, and the server dates the file then: a first sight just
// before that must not make the task wait two settle times. The change is
// seen within seconds, and the settle time counts from that look.
TEST_F(WatchTest, OnAShareAChangeSoonAfterTheFirstSightRestartsTheSettleTimeAtOnce) {
    fs.share = true;
    const std::string path = "in/" + TaskLeaf(1);
    fs.put(path, Line(1));
    ConsumerOptions o;
    o.settleMs = 20000;
    o.shareWorkers = 0;
    Consumer c = make(o);
    const std::int64_t first = fs.now;
    pass(c); // seen
    const std::int64_t dated = first + 1000, end = first + 3 * o.settleMs;
    std::int64_t taken = -1;
    for (fs.now += 100; fs.now < end && taken < 0; fs.now += 100) {
        if (fs.now == dated) fs.files[path].mtimeNs = fs.wallNs();
        std::string error;
        ASSERT_TRUE(c.pass(&none_, error)) << error; // what is due by now
        if (!out.empty()) taken = fs.now;
    }
    EXPECT_EQ(tasks(), std::vector<int>{1});
    EXPECT_GE(taken, dated + o.settleMs)
        << "taken before it was unchanged for the settle time";
    EXPECT_LE(taken, dated + o.settleMs + 8000)
        << "the late change was seen a settle time late";
    // The looks meanwhile were at its attributes, and few.
    EXPECT_LE(fs.looks[path], 5);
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

// Wine reads a volume's serial number as 0 when its mount manager does not
// answer in time: a device read as not known never makes a file another.
// Where a listing gives no file ids, as on Windows, each scan looks at a
// finished file again.
TEST_F(WatchTest, WithoutClaimADeviceReadAsNotKnownLeavesTheFileTheSame) {
    for (const std::vector<std::uint64_t> &devices :
         {std::vector<std::uint64_t>{7, 0, 7}, std::vector<std::uint64_t>{0, 7, 0}}) {
        SCOPED_TRACE(devices[0]);
        reset();
        fs.listsIds = false;
        const std::string path = "in/" + TaskLeaf(4);
        fs.put(path, Line(1));
        fs.deviceOfAll = devices[0];
        Consumer c = make({});
        for (const std::uint64_t device : devices) {
            fs.deviceOfAll = device;
            pass(c);
        }
        EXPECT_EQ(tasks(), std::vector<int>{1});
        // Another file under the name on the same device is still a new task.
        fs.put(path, Line(2));
        pass(c);
        EXPECT_EQ(tasks(), (std::vector<int>{1, 2}));
    }
}

// Read with its volume's serial and found after the claim with none (or
// the other way round), the file moved is still the one read: handed on at
// once, not looked at again where it went.
TEST_F(WatchTest, AClaimWhoseDeviceReadsAsNotKnownAfterTheMoveIsTheFileRead) {
    for (const std::vector<std::uint64_t> &devices :
         {std::vector<std::uint64_t>{7, 0}, std::vector<std::uint64_t>{0, 7}}) {
        SCOPED_TRACE(devices[0]);
        reset();
        const std::string leaf = TaskLeaf(4);
        fs.put("in/" + leaf, Line(1));
        fs.deviceOfAll = devices[0];
        fs.beforeMove = [&](const std::string &) { fs.deviceOfAll = devices[1]; };
        ConsumerOptions o;
        o.claimDir = "out";
        Consumer c = make(o);
        pass(c);
        EXPECT_EQ(tasks(), std::vector<int>{1});
        EXPECT_EQ(fs.looks["out/" + leaf], 0) << "taken for a newer file";
    }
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
         "larger than --max-size (" + std::to_string(Line(3).size()) +
             " bytes, more than " + std::to_string(kDefaultMaxSize) + ")"}};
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
    fs.files["in/" + TaskLeaf(1)].mtimeNs =
        fs.wallNs() - 2'000'000'000LL; // closed 2 s ago
    fs.beforeMove = [this](const std::string &from) {
        if (from == "in/" + TaskLeaf(2)) fs.files.erase(from);
    };
    ConsumerOptions o;
    o.claimDir = "out";
    Consumer c = make(o);
    pass(c);
    const ConsumerStats &s = c.stats();
    EXPECT_EQ(s.taken, 1u);
    // From its writer's close to its being handed on: 2 s, in the bucket
    // of at most 2.5 s.
    EXPECT_EQ(s.closeToEmit.count, 1u);
    EXPECT_DOUBLE_EQ(s.closeToEmit.sumSeconds, 2.0);
    const auto bucket = std::find(LatencyHistogram::kBounds.begin(),
                                  LatencyHistogram::kBounds.end(), 2.5) -
                        LatencyHistogram::kBounds.begin();
    EXPECT_EQ(s.closeToEmit.counts[static_cast<std::size_t>(bucket)], 1u);
    EXPECT_EQ(s.beingWritten, 1u) << "the file its writer holds";
    EXPECT_EQ(s.claimsLost, 1u);
    EXPECT_EQ(s.abandoned, 1u);
    EXPECT_EQ(s.errors, 1u);
    EXPECT_EQ(s.waiting, 2u);
    EXPECT_EQ(s.oldestWaitingCount, std::optional<std::int64_t>(5));
    fs.files["in/" + TaskLeaf(6)].writing = false;
    fs.files["in/" + TaskLeaf(5)].content = Line(5);
    fs.now += o.intervalMs; // a held file is looked at again by then at the latest
    pass(c);
    EXPECT_EQ(s.taken, 3u);
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_FALSE(s.oldestWaitingCount.has_value());
}

// A stop that comes while a share's listing is being read (its first
// sights take a round trip each): the consumer ends, and the listing ends
// before what it uses is gone (AddressSanitizer tells a use after free).
TEST_F(WatchTest, AStopDuringAShareListingEndsAfterTheListing) {
    fs.share = true;
    for (int i = 1; i <= 200; ++i)
        fs.put("in/" + TaskLeaf(i), Line(i));
    fs.lookTakes = std::chrono::microseconds(2000);
    ConsumerOptions o;
    o.claimDir = "out";
    o.stopRequested = [this] { return fs.stop.load(); };
    std::string error;
    fs.beforeLook = [this](const std::string &) { fs.stop = true; };
    {
        Consumer c = make(o);
        EXPECT_EQ(c.run(error), 0) << error;
    }
    EXPECT_EQ(fs.statOnlyLooks.size(), 200u)
        << "the listing did not end with the consumer";
}

// A stop asked during a long drain begins no further looks: what was taken
// is handed on, the rest waits in its folder, and the run ends with 0.
TEST_F(WatchTest, AStopDuringADrainTakesNoMore) {
    for (int i = 1; i <= 400; ++i)
        fs.put("in/" + TaskLeaf(i), Line(i));
    int looks = 0;
    fs.beforeLook = [this, &looks](const std::string &) {
        if (++looks == 10) fs.stop = true;
    };
    ConsumerOptions o;
    o.claimDir = "out";
    o.stopRequested = [this] { return fs.stop.load(); };
    Consumer c = make(o);
    std::string error;
    EXPECT_EQ(c.run(error), 0) << error;
    EXPECT_EQ(tasks(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(fs.files.count("in/" + TaskLeaf(11)), 1u);
    EXPECT_EQ(fs.files.count("in/" + TaskLeaf(400)), 1u);
}

// Where renames cannot refuse to replace, a claim renames the file to a
// name of the consumer's own in the claim folder's .claiming, links it into
// the claim folder and removes its own name: a link straight from the
// watched folder would let two consumers remove a newer file.
TEST_F(WatchTest, WhereRenamesCannotRefuseAClaimGoesThroughANameOfItsOwn) {
    fs.byLink = true;
    fs.put("in/" + TaskLeaf(3), Line(3));
    ConsumerOptions o;
    o.claimDir = "out";
    Consumer c = make(o);
    pass(c);
    ASSERT_EQ(tasks(), std::vector<int>{3});
    EXPECT_EQ(out[0].file, "out/" + TaskLeaf(3));
    ASSERT_EQ(fs.steps.size(), 3u);
    const std::string own = fs.steps[0].substr(fs.steps[0].rfind(' ') + 1);
    EXPECT_EQ(fs.steps[0], "rename in/" + TaskLeaf(3) + " " + own);
    EXPECT_EQ(own.rfind("out/.claiming/", 0), 0u) << own;
    // Under the task's name and more, so that a listing shows it (for
    // InterruptedClaims).
    EXPECT_EQ(LeafOfPath(own).rfind(TaskLeaf(3) + ".", 0), 0u) << own;
    EXPECT_EQ(fs.steps[1], "link " + own + " out/" + TaskLeaf(3));
    EXPECT_EQ(fs.steps[2], "remove " + own);
    EXPECT_EQ(fs.files.count(own), 0u);
    EXPECT_TRUE(fs.folders.count("out/.claiming/15"));
}

// A replicated share can give one file a second name in the watched folder
// after another consumer has claimed it (GlusterFS, healing a rename that a
// client cut off had made on some bricks only). The claim that finds the
// file in the claim folder already leaves it to that consumer; another
// file under the taken name is still claimed beside it.
TEST_F(WatchTest, AClaimThatFindsItsFileInTheClaimFolderAlreadyLeavesIt) {
    for (const bool sameFile : {true, false}) {
        SCOPED_TRACE(sameFile ? "the same file" : "another file");
        reset();
        fs.byLink = true;
        fs.put("in/" + TaskLeaf(3), Line(3));
        if (sameFile) {
            fs.files["in/" + TaskLeaf(3)].links = 2;
            fs.files["out/" + TaskLeaf(3)] = fs.files["in/" + TaskLeaf(3)];
        } else {
            fs.put("out/" + TaskLeaf(3), Line(3));
        }
        ConsumerOptions o;
        o.claimDir = "out";
        Consumer c = make(o);
        pass(c);
        std::vector<std::string> left;
        for (const auto &[path, f] : fs.files)
            left.push_back(path);
        if (sameFile) {
            EXPECT_TRUE(out.empty()) << "handed on twice: " << out[0].file;
            EXPECT_EQ(left, std::vector<std::string>{"out/" + TaskLeaf(3)});
        } else {
            ASSERT_EQ(tasks(), std::vector<int>{3});
            EXPECT_EQ(out[0].file, "out/" + TaskLeaf(3) + ".1");
            EXPECT_EQ(left, (std::vector<std::string>{"out/" + TaskLeaf(3),
                                                      "out/" + TaskLeaf(3) + ".1"}));
        }
    }
}

// Another consumer takes the file read, a writer puts a newer one under the
// name, and only then does this consumer's claim move that one. Told apart
// by inode where inodes are the file's, else (sshfs: they are the name's) by
// the modification time after a settle time of a second or more, or by the
// content after a shorter one: the newer file is held, and handed on once it
// has settled where it is now, as itself.
TEST_F(WatchTest, AClaimTellsTheFileReadFromANewerOneWhateverTheInodesSay) {
    struct Case {
        bool numbersNames;
        std::int64_t settleMs;
        bool sameSecond; // the newer file's modification time as the first's
    };
    for (const Case &k :
         {Case{false, 500, true}, Case{true, 1000, false}, Case{true, 500, true}}) {
        SCOPED_TRACE(std::to_string(k.numbersNames) + " " + std::to_string(k.settleMs));
        reset();
        fs.share = true;
        fs.byLink = true;
        fs.numbersNames = k.numbersNames;
        const std::string path = "in/" + TaskLeaf(2);
        fs.put(path, Line(1));
        const std::int64_t written = fs.files[path].mtimeNs;
        fs.beforeMove = [&, swapped = false](const std::string &from) mutable {
            if (swapped || from != path) return;
            swapped = true;
            fs.files.erase(path);
            fs.put(path, Line(2)); // the same length
            if (k.sameSecond) fs.files[path].mtimeNs = written;
        };
        ConsumerOptions o;
        o.settleMs = k.settleMs;
        o.shareWorkers = 0;
        o.claimDir = "out";
        Consumer c = make(o);
        for (int i = 0; i < 100 && out.empty(); ++i, fs.now += k.settleMs / 4)
            pass(c);
        ASSERT_EQ(tasks(), std::vector<int>{2}) << "emitted what another consumer took";
        EXPECT_EQ(out[0].file, "out/" + TaskLeaf(2));
        EXPECT_EQ(out[0].complete, "settled");
    }
}

// A writer that stalled goes on after the file was read and judged settled:
// the claim finds it changed, and it settles again where it is, to be handed
// on whole.
TEST_F(WatchTest, AFileThatChangedAfterItWasReadSettlesAgainWhereItIs) {
    fs.share = true;
    const std::string path = "in/" + TaskLeaf(6);
    fs.put(path, Line(6));
    fs.beforeMove = [this, path, grown = false](const std::string &from) mutable {
        if (grown || from != path) return;
        grown = true;
        auto &f = fs.files[path];
        f.content.insert(f.content.size() - 2, "\r\nmore"); // Field9 goes on
        f.mtimeNs = fs.wallNs() + 1;
    };
    ConsumerOptions o;
    o.settleMs = 500;
    o.shareWorkers = 0;
    o.claimDir = "out";
    Consumer c = make(o);
    std::int64_t claimed = 0;
    for (int i = 0; i < 40 && out.empty(); ++i, fs.now += 100) {
        pass(c);
        if (claimed == 0 && !fs.files.count(path)) claimed = fs.now;
    }
    ASSERT_EQ(tasks(), std::vector<int>{6});
    EXPECT_EQ(out[0].field9, "z\r\nmore") << "printed as it was read";
    EXPECT_GE(fs.now - 100 - claimed, o.settleMs) << "printed before it settled again";
}

// A file its writer holds open is looked at again after a wait that grows
// the longer it is held (its close event, where events are watched, comes
// at once): hundreds of them cost little.
TEST_F(WatchTest, AFileHeldOpenIsLookedAtLessOftenTheLongerItIsHeld) {
    const std::string path = "in/" + TaskLeaf(7);
    fs.put(path, Line(7), true);
    ConsumerOptions o;
    Consumer c = make(o);
    pass(c);
    std::string error;
    for (int i = 0; i < 500; ++i) { // 5 s, a look for what is due every 10 ms
        fs.now += 10;
        ASSERT_TRUE(c.pass(&none_, error)) << error;
    }
    EXPECT_LE(fs.looks[path], 15);
    EXPECT_GE(fs.looks[path], 5) << "no longer looked at";
    fs.files[path].writing = false;
    fs.now += o.intervalMs;
    ASSERT_TRUE(c.pass(&none_, error)) << error;
    EXPECT_EQ(tasks(), std::vector<int>{7});
}

// On a share a scan only adds names: a file is looked at when it may have
// settled, not at every scan, and its first sight takes no more than its
// attributes.
TEST_F(WatchTest, OnAShareAScanDoesNotLookAtEveryFileAgain) {
    fs.share = true;
    for (int i = 1; i <= 100; ++i)
        fs.put("in/" + TaskLeaf(i), Line(i));
    ConsumerOptions o;
    o.shareWorkers = 0;
    o.settleMs = 2000;
    Consumer c = make(o);
    for (int i = 0; i < 10; ++i, fs.now += 100)
        pass(c);
    EXPECT_TRUE(out.empty());
    for (int i = 1; i <= 100; ++i) {
        EXPECT_EQ(fs.looks["in/" + TaskLeaf(i)], 1);
        EXPECT_EQ(fs.statOnlyLooks["in/" + TaskLeaf(i)], 1);
    }
    fs.now += o.settleMs;
    pass(c);
    EXPECT_EQ(out.size(), 100u);
}

// Every task handed on says how its completeness was decided.
TEST_F(WatchTest, EveryTaskSaysHowItsCompletenessWasDecided) {
    for (const auto &[share, complete] :
         {std::pair<bool, const char *>{false, "lease"}, {true, "settled"}}) {
        reset();
        fs.share = share;
        fs.put("in/" + TaskLeaf(1), Line(1));
        ConsumerOptions o;
        o.settleMs = 100;
        o.shareWorkers = 0;
        Consumer c = make(o);
        pass(c);
        fs.now += 100;
        pass(c);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].complete, complete);
    }
}

// Files of a share due together are looked at and claimed by several
// workers at once, and handed on in count order all the same.
TEST_F(WatchTest, WorkersTakeAShareFilesAtOnceAndHandThemOnInCountOrder) {
    fs.share = true;
    fs.lookTakes = std::chrono::microseconds(300);
    std::vector<std::int64_t> counts;
    for (int i = 60; i > 0; --i) {
        fs.put("in/" + TaskLeaf(i * 7 % 61), Line(i));
        counts.push_back(i * 7 % 61);
    }
    std::sort(counts.begin(), counts.end());
    ConsumerOptions o;
    o.settleMs = 100;
    o.shareWorkers = 8;
    o.claimDir = "out";
    Consumer c = make(o);
    pass(c);
    fs.now += 100;
    pass(c);
    std::vector<std::int64_t> got;
    for (const auto &e : out)
        got.push_back(e.count);
    EXPECT_EQ(got, counts);
}

// Local files looked at and claimed on workers, several at once: each
// handed on once, in count order, by a pass and by run() alike.
TEST_F(WatchTest, LocalWorkersHandFilesOnOnceInCountOrder) {
    fs.lookTakes = std::chrono::microseconds(300);
    for (const bool byRun : {false, true}) {
        std::vector<std::int64_t> counts;
        for (int i = 60; i > 0; --i) {
            fs.put("in/" + TaskLeaf(i * 7 % 61 + (byRun ? 100 : 0)), Line(i));
            counts.push_back(i * 7 % 61 + (byRun ? 100 : 0));
        }
        std::sort(counts.begin(), counts.end());
        out.clear();
        ConsumerOptions o;
        o.localWorkers = 4;
        o.claimDir = "out";
        o.once = byRun;
        Consumer c = make(o);
        if (byRun) {
            std::string error;
            EXPECT_EQ(c.run(error), 0) << error;
        } else {
            pass(c);
        }
        std::vector<std::int64_t> got;
        for (const auto &e : out)
            got.push_back(e.count);
        EXPECT_EQ(got, counts) << (byRun ? "run()" : "a pass");
        EXPECT_EQ(c.stats().taken, counts.size());
        for (const std::int64_t count : counts)
            EXPECT_EQ(fs.files.count("out/" + TaskLeaf(count)), 1u) << count;
    }
}

// A stop ends run() while a share's listing is still read on the lister's
// thread: the consumer's end waits for that listing, and what the listing
// uses is still there until it is done.
TEST_F(WatchTest, AConsumerEndedWhileAShareIsListedOutlivesTheListing) {
    fs.share = true;
    fs.put("in/" + TaskLeaf(1), Line(1));
    std::mutex mutex;
    std::condition_variable changed;
    bool listing = false, ending = false;
    // The listing's first sight of the file: held until the consumer is
    // being destroyed, then a moment more, so that the destruction gets as
    // far as joining the lister.
    fs.beforeLook = [&](const std::string &) {
        std::unique_lock<std::mutex> lock(mutex);
        listing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return ending; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    fs.stop = true; // run() ends after its first round, the listing begun
    {
        ConsumerOptions o;
        o.folders = {"in"};
        o.shareWorkers = 2;
        o.stopRequested = [this] { return fs.stop.load(); };
        Consumer c(fs, o, [](const TaskReport &) {});
        std::string error;
        EXPECT_EQ(c.run(error), 0) << error;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return listing; });
        ending = true;
        changed.notify_all();
    }
    EXPECT_EQ(fs.statOnlyLooks["in/" + TaskLeaf(1)], 1) << "the listing was not read";
}

// A consumer killed in the middle of a claim leaves a file under its own
// name in .claiming: also linked into the claim folder, the claim was made,
// and the name is removed; not linked, it is reported. A young one is a
// claim going on now, and left alone.
TEST_F(WatchTest, InterruptedClaimsAreFinishedWhereTheirLinkCountTellsAndElseReported) {
    fs.byLink = true;
    fs.put("out/.claiming/3/" + TaskLeaf(1) + ".1.1", Line(1));
    fs.files["out/.claiming/3/" + TaskLeaf(1) + ".1.1"].links = 2;
    fs.put("out/.claiming/4/" + TaskLeaf(2) + ".1.2", Line(2));
    fs.now += 60000;
    fs.put("out/.claiming/5/" + TaskLeaf(3) + ".2.3", Line(3));
    fs.files["out/.claiming/5/" + TaskLeaf(3) + ".2.3"].links = 2;
    ConsumerOptions o;
    o.claimDir = "out";
    Consumer c = make(o);
    EXPECT_FALSE(fs.files.count("out/.claiming/3/" + TaskLeaf(1) + ".1.1"));
    EXPECT_TRUE(fs.files.count("out/.claiming/4/" + TaskLeaf(2) + ".1.2"));
    EXPECT_TRUE(fs.files.count("out/.claiming/5/" + TaskLeaf(3) + ".2.3"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].file, "out/.claiming/4/" + TaskLeaf(2) + ".1.2");
    EXPECT_NE(out[0].problem.find("interrupted claim"), std::string::npos);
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
