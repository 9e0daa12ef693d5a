// The scan of a local folder read in pieces and merged into the file table
// as each comes: every name the listing saw is in the table once, none it
// did not see, and what is taken comes in count order however the pieces
// fall, through writers and consumers that change the folder meanwhile.
#include "scripted_folders.hpp"
#include "watch/consumer.hpp"
#include "watch/file_table.hpp"
#include "watch/folder_reach.hpp"
#include "watch/folder_scan.hpp"
#include "watch/watched_folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

using testsupport::Line;

// A name of folder "in": its count and how many digits spell it (more than
// the count needs are leading zeros, another name of the same count).
std::string PathOf(const TaskKey &key) {
    return "in/" + key.leaf();
}

// A change to the folder after a piece of the listing has been handed on.
struct Edit {
    std::size_t afterPiece;
    bool add; // else removed
    TaskKey key;
};

// Applies the edits due after `pieces` pieces.
void Apply(testsupport::ScriptedFolders &fs, const std::vector<Edit> &edits,
           std::size_t pieces) {
    for (const Edit &e : edits) {
        if (e.afterPiece != pieces) continue;
        if (e.add)
            fs.put(PathOf(e.key), Line(static_cast<int>(e.key.count)));
        else
            fs.files.erase(PathOf(e.key));
    }
}

// What the table hands on, in its order, each handed file done with again.
std::vector<TaskKey> TakeAll(FileTable &table) {
    std::vector<TaskKey> keys;
    while (KnownFile *f = table.takeDue(0)) {
        keys.push_back(f->key());
        f->busy = false;
    }
    return keys;
}

// In the order tasks are taken: by count, and of two names of one count
// the one with more digits first.
std::vector<TaskKey> Sorted(std::vector<TaskKey> keys) {
    std::sort(keys.begin(), keys.end(), [](const TaskKey &a, const TaskKey &b) {
        return a.count != b.count ? a.count < b.count : a.digits > b.digits;
    });
    return keys;
}

std::string Spell(const std::vector<TaskKey> &keys) {
    std::string s;
    for (const TaskKey &k : keys)
        s += std::to_string(k.count) + "/" + std::to_string(k.digits) + " ";
    return s;
}

// The names of the cases: counts 2 to 13 in 14 digits, and count 7 also in
// 15 and 16. The listing goes from the last path to the first, that is
// from 13 down, with 7 in 16 digits and 15 after all 14-digit names (a
// leading zero more sorts a path lower).
std::vector<TaskKey> Names() {
    std::vector<TaskKey> keys;
    for (std::int64_t c = 2; c <= 13; ++c)
        keys.push_back({c, 14});
    keys.push_back({7, 15});
    keys.push_back({7, 16});
    return keys;
}

std::vector<TaskKey> Without(std::vector<TaskKey> keys, const std::set<TaskKey> &gone) {
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&gone](const TaskKey &k) { return gone.count(k) > 0; }),
               keys.end());
    return keys;
}

std::vector<TaskKey> With(std::vector<TaskKey> keys, const std::vector<TaskKey> &more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

TEST(FolderScanTest, AListingInPiecesMergesEachNameItSawOnceAndOnlyThose) {
    // Count 1 in 20 digits is the lowest path (ahead of the listing until
    // its end); count 99 the highest (behind it from the first piece).
    const TaskKey ahead{1, 20}, behind{99, 14};
    struct Case {
        const char *what;
        std::size_t piece;
        std::vector<Edit> edits;
        std::vector<TaskKey> listed; // what the table is to hold, any order
    };
    const std::vector<Case> cases = {
        {"one piece", 0, {}, Names()},
        {"a piece per name", 1, {}, Names()},
        // 13 down to 9, 8 down to 4, then 3, 2, 7/15, 7/16 and a file that
        // is no task: a boundary between the names of count 7, the last
        // piece full.
        {"pieces of five", 5, {}, Names()},
        // 13 down to 7, then 6 down to 2, 7/15 and 7/16, then a last piece
        // with no task name.
        {"pieces of seven", 7, {}, Names()},
        {"pieces larger than the folder", 100, {}, Names()},
        {"names added ahead of the listing and behind it",
         4,
         {{1, true, ahead}, {2, true, behind}, {3, true, {7, 17}}},
         With(Names(), {ahead, {7, 17}})},
        {"names removed ahead of the listing and behind it",
         3,
         // 13 is listed in the first piece; 2 and 7/16 not yet after it.
         {{1, false, {13, 14}}, {1, false, {2, 14}}, {2, false, {7, 16}}},
         Without(Names(), {{2, 14}, {7, 16}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScriptedFolders fs;
        for (const TaskKey &k : Names())
            fs.put(PathOf(k), Line(static_cast<int>(k.count)));
        fs.put("in/other.txt", "not a task");
        fs.listPiece = c.piece;
        fs.betweenPieces = [&fs, &c](std::size_t pieces) {
            Apply(fs, c.edits, pieces);
        };
        WatchedFolders folders(fs, {"in"}, 1 << 20, ReadinessRules{});
        folders.noteShares();
        FileTable table(1);
        std::uint64_t lost = 0;
        FolderScan scan(fs, folders, table, FolderReach({}, lost), 1000);
        scan.begin(false);
        ASSERT_TRUE(scan.listed());
        std::string error;
        ASSERT_TRUE(scan.merge([](const TaskReport &) {}, error)) << error;
        EXPECT_EQ(table.size(), c.listed.size());
        const std::vector<TaskKey> taken = TakeAll(table);
        EXPECT_EQ(taken, Sorted(c.listed)) << Spell(taken);
    }
}

TEST(FolderScanTest, AListingInPiecesKeepsTheNamesStillThereAndForgetsTheRest) {
    // The second listing's pieces fall elsewhere than the first's: a name
    // kept from the first is in any of them.
    testsupport::ScriptedFolders fs;
    for (const TaskKey &k : Names())
        fs.put(PathOf(k), Line(static_cast<int>(k.count)));
    fs.listPiece = 4;
    WatchedFolders folders(fs, {"in"}, 1 << 20, ReadinessRules{});
    folders.noteShares();
    FileTable table(1);
    std::uint64_t lost = 0;
    FolderScan scan(fs, folders, table, FolderReach({}, lost), 1000);
    std::string error;
    scan.begin(false);
    ASSERT_TRUE(scan.merge([](const TaskReport &) {}, error)) << error;
    EXPECT_EQ(TakeAll(table), Sorted(Names()));

    // Meanwhile two names are taken away and three come; while the listing
    // is read, one more goes (ahead of it) and one comes (ahead of it).
    fs.files.erase(PathOf({5, 14}));
    fs.files.erase(PathOf({7, 15}));
    const std::vector<TaskKey> added = {{20, 14}, {7, 18}, {3, 15}};
    for (const TaskKey &k : added)
        fs.put(PathOf(k), Line(static_cast<int>(k.count)));
    fs.listPiece = 3;
    fs.betweenPieces = [&fs](std::size_t pieces) {
        Apply(fs, {{2, false, {2, 14}}, {2, true, {1, 20}}}, pieces);
    };
    scan.begin(false);
    ASSERT_TRUE(scan.merge([](const TaskReport &) {}, error)) << error;
    const std::vector<TaskKey> now =
        With(Without(Names(), {{5, 14}, {7, 15}, {2, 14}}), With(added, {{1, 20}}));
    EXPECT_EQ(table.size(), now.size());
    for (const TaskKey &k : now)
        EXPECT_NE(table.find(0, k), nullptr) << k.count << "/" << int(k.digits);
    // Only the new names are due; those known already were looked at.
    const std::vector<TaskKey> taken = TakeAll(table);
    EXPECT_EQ(taken, Sorted(With(added, {{1, 20}}))) << Spell(taken);
}

TEST(FolderScanTest, AConsumerTakesNothingBeforeTheLastPieceIsMerged) {
    // The listing comes from the highest count down, a few names at a time:
    // a task taken before the last piece is merged comes before a lower one.
    for (const std::size_t piece : {1u, 2u, 5u}) {
        SCOPED_TRACE(piece);
        testsupport::ScriptedFolders fs;
        for (const TaskKey &k : Names())
            fs.put(PathOf(k), Line(static_cast<int>(k.count)));
        fs.listPiece = piece;
        fs.betweenPieces = [&fs](std::size_t pieces) {
            Apply(fs, {{1, true, {1, 20}}, {1, false, {3, 14}}}, pieces);
        };
        std::vector<TaskKey> out;
        ConsumerOptions o;
        o.folders = {"in"};
        o.claimDir = "out";
        o.once = true;
        o.localWorkers = 4;
        Consumer c(fs, o, [&out](const TaskReport &r) {
            TaskKey key;
            ASSERT_TRUE(r.problem.empty()) << r.file << ": " << r.problem;
            ASSERT_TRUE(TaskKey::Of(LeafOfPath(r.file), key)) << r.file;
            out.push_back(key);
        });
        std::string error;
        ASSERT_TRUE(c.start(error)) << error;
        ASSERT_EQ(c.run(error), 0) << error;
        const std::vector<TaskKey> expected =
            Sorted(With(Without(Names(), {{3, 14}}), {{1, 20}}));
        EXPECT_EQ(out, expected) << Spell(out);
        EXPECT_EQ(c.stats().taken, expected.size());
        for (const TaskKey &k : expected)
            EXPECT_EQ(fs.files.count("out/" + k.leaf()), 1u) << Spell({k});
    }
}

} // namespace
} // namespace taskdrop::tool
