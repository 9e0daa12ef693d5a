// Taking back the tasks of dead owners over scripted folders: which owners
// are judged dead, the moves into this owner's folder under a free name,
// their attempts kept, what is said, and the dead owner's folder removed.
#include "exec/reclaim.hpp"
#include "scripted_folders.hpp"
#include "task_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

// A process of the machine `host`.
ProcessIdentity Host(const std::string &host, std::int64_t pid) {
    return {host, "m-" + host, "b-1", "pid:[1]", pid, 1};
}

TEST(ReclaimTest, DeadOwnersTasksAreMovedUnderAFreeNameAndTheirFolderGoes) {
    testsupport::ScriptedFolders fs;
    const std::string running = "out/.running";
    const std::string own = running + "/me", dead = running + "/dead",
                      live = running + "/live", earlier = running + "/earlier";
    const std::string a = TaskLeaf(1), b = TaskLeaf(2), c = TaskLeaf(3),
                      d = TaskLeaf(4);
    std::string error;
    for (const std::string &folder : {own, dead, live, earlier}) {
        fs.makeFolder(folder, error);
        fs.put(folder + "/alive", "1\n");
    }
    fs.put(dead + "/owner.json", OwnerJson({Host("beta", 7), "v"}));
    fs.put(live + "/owner.json", OwnerJson({Host("gamma", 8), "v"}));
    fs.put(earlier + "/owner.json", OwnerJson({Host("alpha", 9), "v"}));
    fs.put(running + "/stray", "a file, not an owner");
    fs.put(dead + "/" + a + "~2", "a");
    fs.put(dead + "/" + b + "~0", "b");
    fs.put(own + "/" + a + "~2", "mine"); // the name is taken here
    fs.put(own + "/" + c + "~1", "c");
    fs.put(earlier + "/" + c + "~3", "c again");

    ReclaimOptions options;
    options.roots = {"out"};
    options.ownFolders = {own};
    options.ownerName = "me";
    options.earlierOwners = {"earlier"};
    options.intervalMs = 1000;
    std::vector<std::string> taken, said, earlierOnes;
    Reclaim reclaim(
        fs, options,
        // Every process of this machine runs.
        OwnerJudge(Host("alpha", 100), 5000,
                   [](std::int64_t, std::uint64_t) { return true; }),
        [&](std::size_t root, const RunningName &name, bool before) {
            EXPECT_EQ(root, 0u);
            taken.push_back(FormatRunningName(name));
            if (before) earlierOnes.push_back(FormatRunningName(name));
        },
        [&](const std::string &text) { said.push_back(text); });

    // The first look: an earlier consumer of this process is taken over at
    // once (not from the dead), the others' marks are first seen.
    reclaim.serve(fs.now);
    EXPECT_EQ(taken, (std::vector<std::string>{c + "~3"}));
    EXPECT_EQ(earlierOnes, taken);
    EXPECT_EQ(said, (std::vector<std::string>{"took over 1 task in progress from "
                                              "before the reload"}));
    EXPECT_FALSE(fs.folders.count(earlier));
    EXPECT_FALSE(fs.files.count(earlier + "/alive"));
    EXPECT_EQ(reclaim.nextDue(), fs.now + 1000);
    taken.clear();
    said.clear();

    // Not due yet: no look, though the earlier consumer's folder is back.
    fs.now += 999;
    fs.makeFolder(earlier, error);
    fs.put(earlier + "/" + d + "~0", "d");
    reclaim.serve(fs.now);
    EXPECT_TRUE(taken.empty());

    // --reclaim-after later: the one whose mark stayed is dead, the one
    // whose mark changed lives; the earlier consumer's is taken without
    // owner.json.
    fs.now += 5001;
    fs.put(live + "/alive", "2\n");
    reclaim.serve(fs.now);
    EXPECT_EQ(taken, (std::vector<std::string>{a + "~2.1", b + "~0", d + "~0"}));
    EXPECT_EQ(said, (std::vector<std::string>{
                        "took back 2 tasks of pid 7 on beta, taken for dead",
                        "took over 1 task in progress from before the reload"}));
    EXPECT_EQ(earlierOnes, (std::vector<std::string>{c + "~3", d + "~0"}));
    EXPECT_EQ(fs.files.at(own + "/" + a + "~2").content, "mine");
    EXPECT_EQ(fs.files.at(own + "/" + a + "~2.1").content, "a");
    EXPECT_EQ(fs.files.at(own + "/" + b + "~0").content, "b");
    EXPECT_FALSE(fs.folders.count(dead));
    EXPECT_FALSE(fs.files.count(dead + "/owner.json"));
    EXPECT_TRUE(fs.folders.count(live));
    EXPECT_TRUE(fs.folders.count(own));
    EXPECT_TRUE(fs.files.count(own + "/" + c + "~1"));
}

TEST(ReclaimTest, AnotherMachinesOwnerIsTimedOnTheSteadyClockNeverOnTheWallClock) {
    testsupport::ScriptedFolders fs;
    const std::string running = "out/.running";
    const std::string own = running + "/me", remote = running + "/remote";
    std::string error;
    fs.makeFolder(own, error);
    fs.makeFolder(remote, error);
    fs.put(remote + "/owner.json", OwnerJson({Host("beta", 7), "v"}));
    fs.put(remote + "/alive", "1\n");
    fs.put(remote + "/" + TaskLeaf(1) + "~1", "a");
    ReclaimOptions options;
    options.roots = {"out"};
    options.ownFolders = {own};
    options.ownerName = "me";
    options.intervalMs = 1000;
    std::vector<std::string> taken;
    Reclaim reclaim(
        fs, options,
        OwnerJudge(Host("alpha", 100), 5000,
                   [](std::int64_t, std::uint64_t) { return true; }),
        [&](std::size_t, const RunningName &name, bool) {
            taken.push_back(FormatRunningName(name));
        },
        [](const std::string &) {});
    reclaim.serve(fs.now); // its mark first seen
    // The wall clock stepped an hour ahead, then two back: a second later on
    // the steady clock, the mark has not changed for a second only.
    for (const std::int64_t step : {3600, -7200}) {
        fs.wallStepNs += step * 1000000000LL;
        fs.now += 1000;
        reclaim.serve(fs.now);
        EXPECT_TRUE(taken.empty())
            << "taken back after a wall-clock step of " << step << " s";
    }
    fs.now += 3000; // --reclaim-after on the steady clock
    reclaim.serve(fs.now);
    EXPECT_EQ(taken, (std::vector<std::string>{TaskLeaf(1) + "~1"}));
}

} // namespace
} // namespace taskdrop::tool
