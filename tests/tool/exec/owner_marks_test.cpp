// This owner's marks over scripted folders: the lease lasts half of
// --reclaim-after from the last round that wrote them, marks that cannot be
// written renew nothing (said once), a mark on disk that is not its own
// tells that it was taken for dead, a folder that went is made again and
// said, and a clock set back brings the next round at once.
#include "exec/owner_marks.hpp"
#include "scripted_folders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

ProcessIdentity Me() {
    return {"alpha", "m-1", "b-1", "pid:[1]", 100, 5000};
}

class OwnerMarksTest : public ::testing::Test {
  protected:
    testsupport::ScriptedFolders fs;
    std::vector<std::string> said;
    // --interval 1 s, --reclaim-after 10 s.
    OwnerMarks marks{
        fs, {"out"}, Me(), "v", 1000, 10000, [this](const std::string &text) {
            said.push_back(text);
        }};

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(marks.makeFolders(101, 6000, error)) << error;
    }
    std::string alive() const {
        return fs.files.at(marks.folder(0) + "/alive").content;
    }
};

TEST_F(OwnerMarksTest, TheLeaseLastsHalfOfReclaimAfterFromTheLastRoundWritten) {
    EXPECT_EQ(marks.folder(0), "out/.running/" + marks.name());
    EXPECT_FALSE(marks.leaseHeld()) << "held before any mark";
    ASSERT_TRUE(marks.mark()); // at 1000
    EXPECT_EQ(alive(), "1\n");
    EXPECT_EQ(marks.nextDue(), 2000);
    fs.now = 6000;
    EXPECT_TRUE(marks.leaseHeld());
    fs.now = 6001;
    EXPECT_FALSE(marks.leaseHeld()) << "others may take the tasks back at 11000";
    marks.markIfDue(fs.now);
    EXPECT_EQ(alive(), "2\n");
    EXPECT_TRUE(marks.leaseHeld());
    // Cut off: marks that cannot be written renew nothing, said once.
    fs.writeFails = true;
    for (fs.now = 7001; fs.now <= 10001; fs.now += 1000)
        EXPECT_FALSE(marks.mark());
    fs.now = 11001;
    EXPECT_TRUE(marks.leaseHeld());
    fs.now = 11002;
    EXPECT_FALSE(marks.leaseHeld());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("cannot write the mark of life in " + marks.folder(0), 0),
              0u)
        << said[0];
    fs.writeFails = false;
    EXPECT_TRUE(marks.mark());
    EXPECT_TRUE(marks.leaseHeld());
    EXPECT_FALSE(marks.takenForDead()) << "the mark on disk was its own throughout";
}

TEST_F(OwnerMarksTest, AMarkNotItsOwnIsNoticedAndAFolderGoneIsMadeAgain) {
    ASSERT_TRUE(marks.mark());
    const std::string own = marks.folder(0);
    // Taken for dead: its tasks moved, its folder removed.
    RemoveOwnerFolder(fs, own);
    EXPECT_FALSE(fs.files.count(own + "/owner.json"));
    fs.deleted.insert(own);
    fs.now += 1000;
    EXPECT_TRUE(marks.mark());
    EXPECT_TRUE(marks.takenForDead());
    EXPECT_FALSE(marks.takenForDead()) << "asking clears it";
    EXPECT_TRUE(marks.madeAgain());
    EXPECT_EQ(said, (std::vector<std::string>{own + " was gone: made again"}));
    EXPECT_TRUE(fs.files.count(own + "/owner.json"));
    EXPECT_EQ(alive(), "2\n");
    // Written over by another: not its own either.
    fs.put(own + "/alive", "99\n");
    fs.now += 1000;
    EXPECT_TRUE(marks.mark());
    EXPECT_TRUE(marks.takenForDead());
    EXPECT_FALSE(marks.madeAgain());
    // The clock set back a minute: the next round now, not a minute later.
    fs.now -= 60000;
    marks.markIfDue(fs.now);
    EXPECT_EQ(alive(), "4\n");
    EXPECT_TRUE(marks.leaseHeld());
}

} // namespace
} // namespace taskdrop::tool
