// Who owns tasks in progress, and when another owner counts as dead: the
// process of this machine asked, an earlier boot dead at once, any other
// owner by its mark's changes on this consumer's own clock.
#include "exec/owner.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace taskdrop::tool {
namespace {

ProcessIdentity Me() {
    ProcessIdentity me;
    me.host = "alpha";
    me.machine = "m-1";
    me.boot = "b-7";
    me.processes = "pid:[1]";
    me.pid = 100;
    me.start = 5000;
    return me;
}

Owner OwnerOf(ProcessIdentity p, std::int64_t keeperPid = 0) {
    Owner owner{std::move(p), "v-test"};
    owner.keeperPid = keeperPid;
    owner.keeperStart = keeperPid == 0 ? 0 : 6000;
    return owner;
}

TEST(OwnerTest, OwnerJsonReadsBackAndNothingElseDoes) {
    Owner owner = OwnerOf(Me(), 101);
    owner.process.host = "h\xC3\xA9\"";
    const auto back = ParseOwnerJson(OwnerJson(owner));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->process.host, owner.process.host);
    EXPECT_EQ(back->process.boot, "b-7");
    EXPECT_EQ(back->process.pid, 100);
    EXPECT_EQ(back->process.start, 5000u);
    EXPECT_EQ(back->keeperPid, 101);
    EXPECT_EQ(back->keeperStart, 6000u);
    for (const char *text :
         {"", "{", "[]", "{\"host\":\"a\"}",
          "{\"host\":\"a\",\"machine\":\"\",\"boot\":\"\",\"processes\":"
          "\"\",\"pid\":\"1\",\"start\":2}"})
        EXPECT_FALSE(ParseOwnerJson(text)) << text;
    const std::string name = OwnerFolderName(owner.process, 42);
    EXPECT_EQ(name, "h---.100.42");
}

TEST(OwnerTest, AnOwnerOfThisMachineIsDeadWhenItsProcessAndKeeperAreGone) {
    std::set<std::pair<std::int64_t, std::uint64_t>> running;
    OwnerJudge judge(Me(), 120000, [&](std::int64_t pid, std::uint64_t start) {
        return running.count({pid, start}) > 0;
    });
    ProcessIdentity other = Me();
    other.pid = 200;
    other.start = 7000;
    running = {{200, 7000}};
    EXPECT_FALSE(judge.dead("a", OwnerOf(other), std::nullopt, 0));
    // Its id now another process's (another start time): dead at once.
    running = {{200, 7001}};
    EXPECT_TRUE(judge.dead("a", OwnerOf(other), std::nullopt, 0));
    // Its keeper still runs: its commands may still run.
    running = {{101, 6000}};
    EXPECT_FALSE(judge.dead("b", OwnerOf(other, 101), std::nullopt, 0));
    running.clear();
    EXPECT_TRUE(judge.dead("b", OwnerOf(other, 101), std::nullopt, 0));
    // An earlier boot of this machine: dead at once, whatever runs now.
    ProcessIdentity earlier = Me();
    earlier.boot = "b-6";
    running = {{100, 5000}};
    EXPECT_TRUE(judge.dead("c", OwnerOf(earlier), std::nullopt, 0));
}

TEST(OwnerTest, AnyOtherOwnerIsDeadWhenItsMarkStaysUnchangedForReclaimAfter) {
    OwnerJudge judge(Me(), 10000, [](std::int64_t, std::uint64_t) { return false; });
    ProcessIdentity remote = Me();
    remote.host = "beta";
    remote.machine = "m-2";
    ProcessIdentity otherProcesses = Me(); // a container on this machine
    otherProcesses.processes = "pid:[2]";
    const std::optional<Owner> owners[] = {OwnerOf(remote), OwnerOf(otherProcesses),
                                           std::nullopt};
    for (const auto &owner : owners) {
        const std::string key =
            owner ? owner->process.host + owner->process.processes : "?";
        SCOPED_TRACE(key);
        // First seen long after its last mark (and its clock far off): the
        // time counts from here, on this consumer's clock.
        EXPECT_FALSE(judge.dead(key, owner, std::string("7"), 1000000));
        EXPECT_FALSE(judge.dead(key, owner, std::string("7"), 1009999));
        EXPECT_FALSE(
            judge.dead(key, owner, std::string("8"), 1009999)); // a sign of life
        EXPECT_FALSE(judge.dead(key, owner, std::string("8"), 1019998));
        EXPECT_TRUE(judge.dead(key, owner, std::string("8"), 1019999));
        // Its mark removed: a change too.
        EXPECT_FALSE(judge.dead(key, owner, std::nullopt, 1019999));
        judge.forget(key);
        EXPECT_FALSE(judge.dead(key, owner, std::nullopt, 2000000));
    }
}

} // namespace
} // namespace taskdrop::tool
