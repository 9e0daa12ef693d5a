// taskdrop status over a scripted folder: each state read from where its
// files are, and what needs attention.
#include "exec/owner.hpp"
#include "os/machine.hpp"
#include "scripted_folders.hpp"
#include "status/folder_status.hpp"
#include "task/task_age.hpp"
#include "task_name.hpp"
#include "watch/claim_folder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taskdrop::tool {
namespace {

using testsupport::Line;

TEST(StatusNames, TheCountOfATaskInTheClaimFailedAndAbandonedFolders) {
    const std::int64_t c = 630000000000;
    const std::string leaf = TaskLeaf(c);
    const struct {
        std::string leaf;
        bool task;
    } rows[] = {
        {leaf, true},          {leaf + ".1", true},           {leaf + ".12", true},
        {leaf + "~2", false},  {leaf + ".error.json", false}, {leaf + ".", false},
        {leaf + ".1x", false}, {leaf + ".1.2", false},        {"owner.json", false},
        {"task_1.dat", false}, {"." + leaf, false},
    };
    for (const auto &row : rows) {
        const auto count = CountOfStateLeaf(row.leaf);
        EXPECT_EQ(count.has_value(), row.task) << row.leaf;
        if (row.task) {
            EXPECT_EQ(*count, c) << row.leaf;
        }
    }
}

class Status : public ::testing::Test {
  protected:
    testsupport::ScriptedFolders fs;
    StatusOptions options;
    std::int64_t now = 0;
    void SetUp() override {
        // Wall clock (scripted) and the count clock (the machine's) agree
        // only in that ages are differences.
        fs.now = 10'000'000; // ms
        now = CountNow().value_or(0);
        ASSERT_GT(now, 0);
        options.folders = {"in"};
        options.claimDir = "out";
    }
    void old(const std::string &path, std::int64_t ageMs) {
        fs.files[path].mtimeNs = fs.wallNs() - ageMs * 1000000;
    }
    // An owner's folder as a consumer leaves it: owner.json for `process`,
    // and its mark, last changed `silentMs` ago.
    std::string owner(const std::string &id, const ProcessIdentity &process,
                      std::int64_t silentMs) {
        const std::string dir = "out/.running/" + id;
        Owner o;
        o.process = process;
        o.version = "test";
        fs.put(dir + "/" + std::string(kOwnerFile), OwnerJson(o));
        fs.put(dir + "/" + std::string(kAliveFile), "7");
        old(dir + "/" + std::string(kAliveFile), silentMs);
        return dir;
    }
    static ProcessIdentity Elsewhere(std::int64_t pid) {
        ProcessIdentity p;
        p.host = "elsewhere.invalid";
        p.machine = "m";
        p.pid = pid;
        p.start = 1;
        return p;
    }
};

TEST_F(Status, EachStateIsCountedWhereItsFilesAre) {
    fs.put("in/" + TaskLeaf(now - 5000), Line(1));                // waiting
    fs.put("in/" + TaskLeaf(now - 9000), Line(2).substr(0, 10));  // being written
    fs.put("in/" + TaskLeaf(now - 20000), Line(3).substr(0, 10)); // a leftover
    old("in/" + TaskLeaf(now - 20000), 120000);
    fs.put("in/" + TaskLeaf(now - 1), Line(4)); // no task: a link
    fs.files["in/" + TaskLeaf(now - 1)].kind = Look::Kind::Symlink;
    fs.put("in/." + TaskLeaf(now - 3) + ".abc.1", Line(5)); // a lost --delete
    fs.put("in/notes.txt", "x");
    fs.put("out/" + TaskLeaf(now - 90000), Line(6)); // done
    fs.put("out/" + TaskLeaf(now - 90000) + ".1", Line(6));
    fs.put("out/abandoned/" + TaskLeaf(now - 80000), "");
    fs.put("out/failed/" + TaskLeaf(now - 70000), Line(7));
    fs.put("out/failed/" + TaskLeaf(now - 70000) + ".error.json",
           "{\"reason\":\"exit 3\"}");
    const std::string far = owner("far.1.x", Elsewhere(5), 300000);
    fs.put(far + "/" + TaskLeaf(now - 60000) + "~2", Line(8));
    fs.put(far + "/" + TaskLeaf(now - 50000) + "~0.1", Line(9));
    fs.put(far + "/" + TaskLeaf(now - 10) + ".1",
           Line(9)); // no name of a task in progress
    const std::string near = owner("near.1.y", Elsewhere(6), 1000);
    fs.put(near + "/" + TaskLeaf(now - 40000) + "~1", Line(10));

    const StatusReport r = GatherStatus(fs, options);
    ASSERT_EQ(r.folders.size(), 1u);
    const WatchedFolderStatus &in = r.folders[0];
    EXPECT_EQ(in.error, "");
    EXPECT_EQ(in.waiting, 2u);
    EXPECT_EQ(in.beingWritten, 1u);
    EXPECT_EQ(in.notTasks, 1u);
    EXPECT_EQ(in.oldestCount, std::optional<std::int64_t>(now - 9000));
    EXPECT_EQ(in.leftovers,
              (std::vector<std::string>{"in/." + TaskLeaf(now - 3) + ".abc.1",
                                        "in/" + TaskLeaf(now - 20000)}));
    EXPECT_EQ(r.done, 2u);
    EXPECT_EQ(r.abandoned, 1u);
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].file, "out/failed/" + TaskLeaf(now - 70000));
    EXPECT_EQ(r.failed[0].errorJson, "{\"reason\":\"exit 3\"}");
    ASSERT_EQ(r.owners.size(), 2u);
    EXPECT_EQ(r.owners[0].id, "far.1.x");
    EXPECT_EQ(r.owners[0].state, OwnerState::Dead) << r.owners[0].why;
    EXPECT_EQ(r.owners[0].tasks, 2u);
    EXPECT_EQ(r.owners[0].oldestCount, std::optional<std::int64_t>(now - 60000));
    EXPECT_EQ(r.owners[1].state, OwnerState::Alive) << r.owners[1].why;
    EXPECT_EQ(r.owners[1].tasks, 1u);

    const auto attention = NeedsAttention(r, options);
    ASSERT_EQ(attention.size(), 2u);
    EXPECT_EQ(attention[0], "1 failed task");
    EXPECT_NE(attention[1].find("owner far.1.x is dead"), std::string::npos)
        << attention[1];
}

// A name in the claim folder's .claiming folders older than --abandon is
// a claim its consumer ended in the middle of; a young one is a claim going
// on now.
TEST_F(Status, InterruptedClaimsNeedAttentionAndClaimsUnderWayDoNot) {
    options.abandonMs = 60000;
    const std::string stale = "out/.claiming/15/" + TaskLeaf(now - 90000) + ".c1.7";
    fs.put(stale, Line(1));
    old(stale, 61000);
    fs.put("out/.claiming/0/" + TaskLeaf(now - 100) + ".c2.8", Line(2));
    old("out/.claiming/0/" + TaskLeaf(now - 100) + ".c2.8", 59000);
    const StatusReport r = GatherStatus(fs, options);
    EXPECT_EQ(r.interruptedClaims, std::vector<std::string>{stale});
    EXPECT_EQ(r.done, 0u);
    EXPECT_EQ(NeedsAttention(r, options),
              std::vector<std::string>{"1 interrupted claim"});
}

// This machine's owners are judged by their process: alive while it runs
// with the start time recorded, dead once gone or of an earlier boot.
TEST_F(Status, OwnersOnThisMachineLiveWithTheirProcess) {
    const ProcessIdentity self = ThisProcess();
    ProcessIdentity other = self, gone = self, earlier = self;
    other.start = self.start + 1; // the id given to a newer process
    gone.pid = 0x7ffffffe;
    earlier.boot = self.boot + "-before";
    const struct {
        const char *id;
        ProcessIdentity process;
        OwnerState state;
    } rows[] = {
        {"a", self, OwnerState::Alive},
        {"b", other, OwnerState::Dead},
        {"c", gone, OwnerState::Dead},
        {"d", earlier, OwnerState::Dead},
    };
    for (const auto &row : rows) {
        const std::string dir = owner(row.id, row.process, 0);
        fs.put(dir + "/" + TaskLeaf(now) + "~1", Line(1));
    }
    const StatusReport r = GatherStatus(fs, options);
    ASSERT_EQ(r.owners.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(r.owners[i].state, rows[i].state)
            << rows[i].id << ": " << r.owners[i].why;
}

TEST_F(Status, ABacklogOlderThanTheWarningAgeNeedsAttention) {
    fs.put("in/" + TaskLeaf(now - 30000), Line(1));
    options.warnAgeMs = 60000;
    EXPECT_TRUE(NeedsAttention(GatherStatus(fs, options), options).empty());
    options.warnAgeMs = 10000;
    const auto attention = NeedsAttention(GatherStatus(fs, options), options);
    ASSERT_EQ(attention.size(), 1u);
    EXPECT_NE(attention[0].find("older than --warn-age"), std::string::npos);
    options.warnAgeMs.reset();
    EXPECT_TRUE(NeedsAttention(GatherStatus(fs, options), options).empty());
}

// A dead owner whose folder is empty is no claim left behind; an owner
// without a record is not judged.
TEST_F(Status, OnlyADeadOwnersTasksNeedAttention) {
    owner("gone.1.z", Elsewhere(5), 600000);
    fs.put("out/.running/norecord/" + TaskLeaf(now) + "~1", Line(1));
    const StatusReport r = GatherStatus(fs, options);
    ASSERT_EQ(r.owners.size(), 2u);
    EXPECT_EQ(r.owners[0].state, OwnerState::Dead);
    EXPECT_EQ(r.owners[1].state, OwnerState::Unknown);
    EXPECT_TRUE(NeedsAttention(r, options).empty());
}

} // namespace
} // namespace taskdrop::tool
