// The task file writer against the real file system, with the clock and
// failures scripted through the platform seam.
#include "task_file.hpp"

#include "example_task.hpp"
#include "scripted_platform.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

using taskdrop::LocalTime;
using taskdrop::MillisecondCount;
using taskdrop::TaskFields;
using taskdrop::WriteTaskFile;
using testsupport::At;
using testsupport::kExampleCount;
using testsupport::kExampleLine;
using testsupport::ScriptedPlatform;
using testsupport::TaskLeaf;

namespace {

class Writer : public ::testing::Test {
  protected:
    Writer() { platform.clock = At(2025, 6, 1, 12); }

    std::int32_t Write(const TaskFields &f = testsupport::ExampleFields()) {
        return WriteTaskFile(platform, f, folder.path().c_str());
    }
    std::string ExampleFile() const { return folder / TaskLeaf(kExampleCount); }

    testsupport::TempFolder folder;
    ScriptedPlatform platform;
};

TEST_F(Writer, WritesTheLineAndItsLineEndThenPauses) {
    EXPECT_EQ(Write(), 0);
    EXPECT_EQ(testsupport::List(folder.path()),
              std::vector<std::string>{TaskLeaf(kExampleCount)});
    EXPECT_EQ(testsupport::ReadBytes(ExampleFile()), kExampleLine);
    EXPECT_EQ(platform.steps,
              (std::vector<std::string>{"clock", "decode", "query", "create", "write",
                                        "close", "pause"}));
}

TEST_F(Writer, ReturnsNoSoonerThanTenMillisecondsAfterTheClose) {
    for (int i = 0; i < 5; ++i) {
        platform.clock->millisecond = i * 10;
        ASSERT_EQ(Write(), 0);
        EXPECT_GE(testsupport::SteadyMs() - platform.closedAtMs, 10);
    }
}

TEST_F(Writer, SameNameTwiceGivesOneWithoutTouchingTheFile) {
    ASSERT_EQ(Write(), 0);
    TaskFields other = testsupport::ExampleFields();
    other.field1 = 7;
    EXPECT_EQ(Write(other), 1);
    EXPECT_EQ(testsupport::ReadBytes(ExampleFile()), kExampleLine);
    EXPECT_EQ(platform.creates, 1);
    EXPECT_EQ(platform.pauses, 1);
}

TEST_F(Writer, ReadingsThatShareACountShareTheName) {
    const std::pair<LocalTime, LocalTime> pairs[] = {
        {At(2007, 1, 2), At(2006, 12, 31)},
        {At(2010, 3, 19, 11), At(2010, 3, 19, 11, 0, 0, 1)},
        {At(2007, 1, 1), At(2007, 1, 1)}};
    for (const auto &[first, second] : pairs) {
        platform.clock = first;
        ASSERT_EQ(Write(), 0);
        platform.clock = second;
        EXPECT_EQ(Write(), 1);
    }
    EXPECT_EQ(testsupport::List(folder.path()),
              (std::vector<std::string>{TaskLeaf(0), TaskLeaf(86400000),
                                        TaskLeaf(101386800000)}));
}

TEST_F(Writer, ExistingReadOnlyFileIsTakenAndUntouched) {
    testsupport::WriteBytes(ExampleFile(), "old");
    testsupport::MakeReadOnly(ExampleFile());
    EXPECT_EQ(Write(), 1);
    EXPECT_EQ(testsupport::ReadBytes(ExampleFile()), "old");
    EXPECT_EQ(platform.pauses, 0);
}

#ifndef _WIN32
TEST_F(Writer, DanglingSymbolicLinkIsTakenAndUntouched) {
    // The link holds the name, whatever it points to.
    const std::string target = folder / "nowhere";
    ASSERT_EQ(symlink(target.c_str(), ExampleFile().c_str()), 0);
    EXPECT_EQ(Write(), 1);
    char linked[4096];
    const ssize_t n = readlink(ExampleFile().c_str(), linked, sizeof linked);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(linked, static_cast<std::size_t>(n)), target);
    EXPECT_FALSE(testsupport::Exists(target));
    EXPECT_EQ(platform.creates, 0);
    EXPECT_EQ(platform.pauses, 0);
}
#endif

TEST_F(Writer, DirectoryOfThatNameFails) {
    testsupport::MakeDirectory(ExampleFile());
    EXPECT_EQ(Write(), 2);
    EXPECT_TRUE(testsupport::IsDirectory(ExampleFile()));
    EXPECT_EQ(testsupport::List(ExampleFile()).size(), 0u);
    EXPECT_EQ(platform.pauses, 0);
}

TEST_F(Writer, MissingFolderFailsAndIsNotCreated) {
    const std::string missing = folder / "missing";
    EXPECT_EQ(WriteTaskFile(platform, testsupport::ExampleFields(), missing.c_str()),
              2);
    EXPECT_FALSE(testsupport::Exists(missing));
    EXPECT_EQ(Write(), 0); // the next call starts afresh
}

TEST_F(Writer, FolderThatIsAFileFails) {
    const std::string file = folder / "plain";
    testsupport::WriteBytes(file, "x");
    EXPECT_EQ(WriteTaskFile(platform, testsupport::ExampleFields(), file.c_str()), 2);
    EXPECT_EQ(testsupport::ReadBytes(file), "x");
}

TEST_F(Writer, NameLengthLimit) {
    // A subfolder long enough that the whole name has 259 characters.
    const std::size_t tail = 24; // separator, "task_", 14 digits, ".dat"
    const std::size_t base = folder.path().size() + 1;
    ASSERT_LT(base + tail, 200u);
    const std::string sub = folder / std::string(259 - tail - base, 'd');
    testsupport::MakeDirectory(sub);
    EXPECT_EQ(WriteTaskFile(platform, testsupport::ExampleFields(), sub.c_str()), 0);
    EXPECT_EQ((sub + testsupport::kSeparator + TaskLeaf(kExampleCount)).size(), 259u);

    const std::string longer = folder / std::string(260 - tail - base, 'e');
    testsupport::MakeDirectory(longer);
    EXPECT_EQ(WriteTaskFile(platform, testsupport::ExampleFields(), longer.c_str()), 2);
    EXPECT_EQ(testsupport::List(longer).size(), 0u);
    EXPECT_EQ(platform.creates, 1);
}

TEST_F(Writer, LeapSecondIsAReadingLikeAnyOther) {
    // localtime gives second 60 under the right/ zones.
    platform.clock = At(2016, 12, 31, 23, 59, 60);
    EXPECT_EQ(Write(), 0);
    EXPECT_EQ(testsupport::List(folder.path()),
              std::vector<std::string>{TaskLeaf(315619200000)});
}

TEST_F(Writer, YearAboveNineThousandNineHundredNinetyNineFails) {
    platform.clock = At(10000, 1, 1);
    EXPECT_EQ(Write(), 2);
    EXPECT_TRUE(testsupport::List(folder.path()).empty());
}

TEST_F(Writer, ClockFailureFails) {
    platform.clockFails = true;
    EXPECT_EQ(Write(), 2);
    EXPECT_TRUE(testsupport::List(folder.path()).empty());
}

TEST_F(Writer, UnknownQueryFallsBackToTheFolderSearch) {
    platform.queryResult = taskdrop::Entry::Unknown;
    EXPECT_EQ(Write(), 0);
    EXPECT_EQ(platform.searches, 1);
    platform.clock->millisecond = 500;
    testsupport::WriteBytes(folder / TaskLeaf(MillisecondCount(*platform.clock)),
                            "old");
    EXPECT_EQ(Write(), 1);
    EXPECT_EQ(platform.creates, 1);
    // A directory found by the search leaves the name free; creation fails.
    platform.clock->millisecond = 600;
    testsupport::MakeDirectory(folder / TaskLeaf(MillisecondCount(*platform.clock)));
    EXPECT_EQ(Write(), 2);
}

// Creation fails after the test found the name free: another writer won
// the race, or creation failed for its own reason. File systems report a
// lost race differently (a network share says "access refused", Windows
// says so for a file being deleted), so the name is tested again.
struct RaceCase {
    const char *name;
    const char *holder; // what holds the name at creation: "file", "dir" or ""
    int failures;       // creations reported as plain failures, not "exists"
    std::vector<taskdrop::Entry> queries; // scripted answers of the first queries
    std::int32_t result;
    int creates;
    int searches;
};

class WriterRace : public Writer, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(WriterRace, NameIsTestedAgainAfterAFailedCreation) {
    const RaceCase &c = GetParam();
    const std::string holder = c.holder;
    if (holder == "file") testsupport::WriteBytes(ExampleFile(), "theirs");
    if (holder == "dir") testsupport::MakeDirectory(ExampleFile());
    platform.queryScript = c.queries;
    platform.createFailures = c.failures;
    EXPECT_EQ(Write(), c.result);
    EXPECT_EQ(platform.creates, c.creates);
    EXPECT_EQ(platform.searches, c.searches);
    EXPECT_EQ(platform.pauses, c.result == 0 ? 1 : 0);
    if (holder == "file") {
        EXPECT_EQ(testsupport::ReadBytes(ExampleFile()), "theirs");
    } else if (holder == "dir") {
        EXPECT_TRUE(testsupport::IsDirectory(ExampleFile()));
    } else if (c.result == 0) {
        EXPECT_EQ(testsupport::ReadBytes(ExampleFile()), kExampleLine);
    } else {
        EXPECT_TRUE(testsupport::List(folder.path()).empty());
    }
}

using taskdrop::Entry;
INSTANTIATE_TEST_SUITE_P(
    LostOrFailed, WriterRace,
    ::testing::Values(
        RaceCase{"FileReportedAsExisting", "file", 0, {Entry::Missing}, 1, 1, 0},
        RaceCase{"FileReportedAsAnyFailure", "file", 9, {Entry::Missing}, 1, 1, 0},
        RaceCase{"FileFoundOnlyByTheSearch",
                 "file",
                 9,
                 {Entry::Missing, Entry::Unknown},
                 1,
                 1,
                 1},
        // The other writer's file was taken by a consumer before the test.
        RaceCase{"FileGoneBeforeTheTestIsTriedOnceMore", "", 1, {}, 0, 2, 0},
        // Taken and consumed again between the tries: a few more.
        RaceCase{"FileGoneThreeTimesIsTriedAFourthTime", "", 3, {}, 0, 4, 0},
        RaceCase{"DirectoryFails", "dir", 0, {Entry::Missing}, 2, 1, 0},
        RaceCase{"DirectoryReportedAsAnyFailure", "dir", 9, {Entry::Missing}, 2, 1, 0},
        RaceCase{"NothingThereFailsAfterFourTries", "", 9, {}, 2, 4, 0},
        RaceCase{"NothingFoundByTheSearchFails",
                 "",
                 9,
                 {Entry::Missing, Entry::Unknown},
                 2,
                 4,
                 1}),
    [](const ::testing::TestParamInfo<RaceCase> &param) {
        return std::string(param.param.name);
    });

// Each injected failure: the result, what is left on disk, and a library
// that works again right after.
struct FaultCase {
    const char *name;
    void (*inject)(ScriptedPlatform &);
    bool fileLeft;
    const char *content;        // expected content when a file is left
    const char *text = nullptr; // a Field3 in place of the example's
};

class WriterFaults : public Writer, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WriterFaults, FailAndLeaveTheDiskAsExpected) {
    const FaultCase &c = GetParam();
    c.inject(platform);
    TaskFields f = testsupport::ExampleFields();
    if (c.text != nullptr) f.field3 = c.text;
    EXPECT_EQ(Write(f), 2);
    EXPECT_EQ(platform.pauses, 0);
    if (c.fileLeft) {
        EXPECT_EQ(testsupport::ReadBytes(ExampleFile()), c.content);
    } else {
        EXPECT_TRUE(testsupport::List(folder.path()).empty());
    }
    EXPECT_EQ(platform.closes, platform.creates); // whatever was created is closed

    ScriptedPlatform fresh;
    fresh.clock = At(2025, 6, 1, 12, 0, 1);
    EXPECT_EQ(WriteTaskFile(fresh, testsupport::ExampleFields(), folder.path().c_str()),
              0);
    if (c.fileLeft) { // the leftover keeps its name taken
        fresh.clock = platform.clock;
        EXPECT_EQ(
            WriteTaskFile(fresh, testsupport::ExampleFields(), folder.path().c_str()),
            1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Injected, WriterFaults,
    ::testing::Values(
        FaultCase{"OutOfMemoryBeforeCreation",
                  [](ScriptedPlatform &p) { p.throwOnDecode = 1; }, false, ""},
        // A text that is neither ASCII nor UTF-8 goes through the conversion.
        FaultCase{"OutOfMemoryWhileRendering",
                  [](ScriptedPlatform &p) { p.throwOnDecode = 2; }, true, "", "b\xFF"},
        FaultCase{"LineCannotBeEncoded",
                  [](ScriptedPlatform &p) { p.encodeFails = true; }, true, "", "b\xFF"},
        FaultCase{"WriteFailsAtOnce",
                  [](ScriptedPlatform &p) { p.writeFailsAfter = 0; }, true, ""},
        FaultCase{"WriteFailsPartWay",
                  [](ScriptedPlatform &p) { p.writeFailsAfter = 10; }, true,
                  "42;alpha;b"},
        FaultCase{"LineEndFails", [](ScriptedPlatform &p) { p.writeFailsAfter = 60; },
                  true, "42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note"},
        FaultCase{"CloseFails", [](ScriptedPlatform &p) { p.closeFails = true; }, true,
                  kExampleLine}),
    [](const ::testing::TestParamInfo<FaultCase> &param) {
        return std::string(param.param.name);
    });

TEST_F(Writer, TwoThreadsContendForOneName) {
    for (int round = 0; round < 100; ++round) {
        const LocalTime at = At(2030, 1, 1, 0, 0, round / 10, round % 10 * 100);
        std::atomic<int> ready{0};
        std::int32_t results[2] = {-1, -1};
        auto call = [&](int id) {
            ScriptedPlatform own;
            own.clock = at;
            TaskFields f = testsupport::ExampleFields();
            f.field1 = id;
            ready.fetch_add(1);
            while (ready.load() < 2) {}
            results[id] = WriteTaskFile(own, f, folder.path().c_str());
        };
        std::thread a(call, 0), b(call, 1);
        a.join();
        b.join();
        ASSERT_EQ(results[0] + results[1], 1) << results[0] << " " << results[1];
        const int winner = results[0] == 0 ? 0 : 1;
        const std::string line =
            testsupport::ReadBytes(folder / TaskLeaf(taskdrop::MillisecondCount(at)));
        EXPECT_EQ(line.substr(0, 2), std::to_string(winner) + ";");
    }
    EXPECT_EQ(testsupport::List(folder.path()).size(), 100u);
}

} // namespace
