// The file table: names kept as counts and digits, found again, and handed
// out in the order the queues promise.
#include "watch/file_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

TEST(TaskKey, KeepsTheLeafItWasMadeOf) {
    const struct {
        const char *leaf;
        bool task;
        std::int64_t count;
    } cases[] = {
        {"task_00000000000042.dat", true, 42},
        {"task_0000000000000042.dat", true, 42},
        {"task_99999999999999.dat", true, 99999999999999},
        {"task_9223372036854775807.dat", true, 9223372036854775807},
        {"task_00000000000000.dat", true, 0},
        {"task_0000000000042.dat", false, 0}, // 13 digits
        {"task_00000000000042.dat.1", false, 0},
        {"task_9223372036854775808.dat", false, 0}, // beyond 64 bits
        {"other.dat", false, 0},
    };
    for (const auto &c : cases) {
        TaskKey key;
        ASSERT_EQ(TaskKey::Of(c.leaf, key), c.task) << c.leaf;
        if (!c.task) continue;
        EXPECT_EQ(key.count, c.count) << c.leaf;
        EXPECT_EQ(key.leaf(), c.leaf);
    }
}

struct Name {
    std::size_t folder;
    const char *leaf;
};

// Every name noted, then each scheduled as a first sight: handed out by
// count, then folder, then the leaf with more digits first.
TEST(FileTable, HandsOutFirstSightsInCountOrder) {
    const std::vector<Name> order = {
        {0, "task_0000000000000001.dat"}, {0, "task_00000000000001.dat"},
        {1, "task_00000000000001.dat"},   {0, "task_00000000000002.dat"},
        {2, "task_00000000000002.dat"},   {1, "task_00000000000010.dat"},
        {0, "task_100000000000000.dat"},
    };
    std::vector<Name> shuffled = order;
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        FileTable table(3);
        for (const Name &n : shuffled) {
            TaskKey key;
            ASSERT_TRUE(TaskKey::Of(n.leaf, key));
            bool fresh = false;
            table.scheduleFirst(table.note(n.folder, key, fresh));
            EXPECT_TRUE(fresh);
        }
        for (const Name &n : order) {
            KnownFile *f = table.takeDue(0);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->folder, n.folder);
            EXPECT_EQ(f->leaf(), n.leaf);
            EXPECT_TRUE(f->busy);
        }
        EXPECT_EQ(table.takeDue(0), nullptr);
        EXPECT_EQ(table.size(), order.size());
    }
}

// Many names found again through the index as it grows, and after others
// are forgotten (the entries after a hole move back).
TEST(FileTable, FindsEachNameAfterGrowthAndForgetting) {
    FileTable table(2);
    constexpr std::int64_t kNames = 20000;
    for (std::int64_t i = 0; i < kNames; ++i) {
        bool fresh = false;
        KnownFile &f =
            table.note(static_cast<std::size_t>(i % 2), {i * 7919 % 100003, 14}, fresh);
        ASSERT_TRUE(fresh);
        FileHistory h;
        h.listedId = static_cast<std::uint64_t>(i) + 1;
        f.setHistory(h);
    }
    for (std::int64_t i = 0; i < kNames; i += 3)
        table.forget(*table.find(static_cast<std::size_t>(i % 2),
                                 TaskKey{i * 7919 % 100003, 14}));
    for (std::int64_t i = 0; i < kNames; ++i) {
        KnownFile *f =
            table.find(static_cast<std::size_t>(i % 2), TaskKey{i * 7919 % 100003, 14});
        if (i % 3 == 0) {
            EXPECT_EQ(f, nullptr) << i;
            continue;
        }
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(f->listedId(), static_cast<std::uint64_t>(i) + 1);
        // Another folder, or another number of digits, is another name.
        EXPECT_EQ(table.find(static_cast<std::size_t>(1 - i % 2),
                             TaskKey{i * 7919 % 100003, 14}),
                  nullptr);
        EXPECT_EQ(
            table.find(static_cast<std::size_t>(i % 2), TaskKey{i * 7919 % 100003, 15}),
            nullptr);
    }
    EXPECT_EQ(table.size(), static_cast<std::size_t>(kNames - (kNames + 2) / 3));
    // A name forgotten is new when noted again.
    bool fresh = false;
    KnownFile &again = table.note(0, {0, 14}, fresh);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(again.listedId(), 0u);
    EXPECT_EQ(table.find(0, std::string("task_00000000000000.dat")), &again);
}

// Files due by time come out when due, by count among those due, and only
// at the time they were last given (an earlier entry is passed over).
TEST(FileTable, HandsOutFilesDueByTimeAtTheirLastTime) {
    FileTable table(1);
    bool fresh = false;
    KnownFile &a = table.note(0, {5, 14}, fresh);
    KnownFile &b = table.note(0, {3, 14}, fresh);
    KnownFile &c = table.note(0, {9, 14}, fresh);
    table.schedule(a, 100, true);
    table.schedule(b, 200, false);
    table.schedule(c, 50, false);
    table.schedule(c, 300, true); // moved later
    EXPECT_EQ(table.inProgress(), 2u);
    EXPECT_EQ(table.nextDueMs(), 100);
    EXPECT_EQ(table.takeDue(99), nullptr);
    EXPECT_EQ(table.takeDue(250), &b); // due together: the lower count first
    EXPECT_EQ(table.takeDue(250), &a);
    EXPECT_EQ(table.takeDue(250), nullptr);
    EXPECT_EQ(table.nextDueMs(), 300);
    // A first sight comes before anything due.
    KnownFile &d = table.note(0, {1000, 14}, fresh);
    table.scheduleFirst(d);
    EXPECT_EQ(table.nextDueMs(), 0);
    EXPECT_EQ(table.takeDue(400), &d);
    EXPECT_EQ(table.takeDue(400), &c);
    table.schedule(c, FileTable::kNotDue, false);
    EXPECT_EQ(table.inProgress(), 1u); // a, still taken out and in progress
    EXPECT_EQ(table.nextDueMs(), FileTable::kNotDue);
    table.forget(a);
    EXPECT_EQ(table.inProgress(), 0u);
}

// A file rescheduled many times keeps one place in its queue.
TEST(FileTable, RescheduledFilesAreHandedOutOnce) {
    FileTable table(1);
    std::vector<KnownFile *> files;
    for (std::int64_t i = 0; i < 100; ++i) {
        bool fresh = false;
        files.push_back(&table.note(0, {i, 14}, fresh));
    }
    for (int round = 0; round < 50; ++round)
        for (KnownFile *f : files)
            table.schedule(*f, round, false);
    std::vector<std::int64_t> out;
    while (KnownFile *f = table.takeDue(1000))
        out.push_back(f->count);
    ASSERT_EQ(out.size(), files.size());
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
}

} // namespace
} // namespace taskdrop::tool
