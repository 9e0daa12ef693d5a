// The built library as a foreign host sees it: loaded at run time, SaveFile
// bound by name, the real clock and the real file system.
#include "example_task.hpp"
#include "host.hpp"
#include "library_fixture.hpp"
#include "random_fields.hpp"
#include "reference_real.hpp"
#include "task_file.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using testsupport::kExampleLine;
using testsupport::LoadedLibrary;
using testsupport::TaskLeaf;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class Library : public testsupport::LibraryTest {
  protected:
    std::int32_t Example(const char *folderPath) {
        const taskdrop::TaskFields f = testsupport::ExampleFields();
        return save(f.field1, f.field2, f.field3, f.field4, f.field5, f.field6,
                    f.field7, f.field8, folderPath, f.field9);
    }
    // The one file in the folder, checked to carry a count between the
    // clock readings taken around the call.
    std::string OnlyFile(const taskdrop::LocalTime &before,
                         const taskdrop::LocalTime &after) {
        const auto names = testsupport::List(folder.path());
        EXPECT_EQ(names.size(), 1u);
        if (names.size() != 1) return "";
        const std::int64_t count = std::stoll(names[0].substr(5, names[0].size() - 9));
        EXPECT_EQ(names[0], TaskLeaf(count));
        EXPECT_GE(count, taskdrop::MillisecondCount(before) - 1);
        EXPECT_LE(count, taskdrop::MillisecondCount(after));
        return testsupport::ReadBytes(folder / names[0]);
    }

    testsupport::TempFolder folder;
};

TEST_F(Library, ExportsSaveFileByNameAndOrdinalOnly) {
#ifdef _WIN32
    EXPECT_EQ(lib.ordinal(1), lib.symbol("SaveFile"));
    EXPECT_EQ(lib.ordinal(2), nullptr);
#endif
    EXPECT_EQ(lib.symbol("WriteTaskFile"), nullptr);
    EXPECT_EQ(lib.symbol("FormatTaskRecord"), nullptr);
    EXPECT_EQ(lib.symbol("_SaveFile@56"), nullptr);
    EXPECT_EQ(lib.symbol("SaveFile@56"), nullptr);
}

TEST_F(Library, ExampleTaskIsWrittenNamedFromTheClock) {
    const auto before = testsupport::Now();
    const std::int64_t started = testsupport::SteadyMs();
    EXPECT_EQ(Example(folder.path().c_str()), 0);
    EXPECT_GE(testsupport::SteadyMs() - started, 10);
    const auto after = testsupport::Now();
    EXPECT_EQ(OnlyFile(before, after), kExampleLine);
}

TEST_F(Library, NullTextsAreEmptyFields) {
    const auto before = testsupport::Now();
    EXPECT_EQ(save(1, nullptr, nullptr, 0, 0, 0, 0, 2, folder.path().c_str(), nullptr),
              0);
    EXPECT_EQ(OnlyFile(before, testsupport::Now()),
              "1;;;0.00000;0.00000;0.00000;0.000;2;\r\n");
}

TEST_F(Library, HostileTextsAreWrittenWhole) {
    std::string big(400000, 'k');
    for (std::size_t i = 0; i < big.size(); i += 997)
        big[i] = ';';
    const std::string tricky = "a;b\r\nc%sd%%e\n";
    const std::string sample = testsupport::NonAsciiSample();
    const auto before = testsupport::Now();
    EXPECT_EQ(save(-1, big.c_str(), tricky.c_str(), kNaN, -kInf, kInf, 1e20, 0,
                   folder.path().c_str(), sample.c_str()),
              0);
    EXPECT_TRUE(OnlyFile(before, testsupport::Now()) == "-1;" + big + ";" + tricky +
                                                            ";NAN;-INF;INF;1E020;0;" +
                                                            sample + "\r\n");
}

TEST_F(Library, RealsAcrossTheDoubleRangeMatchTheExactReference) {
    std::mt19937_64 rng(99);
    std::set<std::string> seen;
    for (int call = 0; call < 150; ++call) {
        double x[4];
        for (double &v : x) // magnitudes with digits at the decimals every third call
            v = testsupport::RandomReal(rng, call % 3 == 1, -23, 66);
        ASSERT_EQ(
            save(call, "", "", x[0], x[1], x[2], x[3], 0, folder.path().c_str(), ""),
            0);
        std::string fresh;
        for (const auto &name : testsupport::List(folder.path()))
            if (seen.insert(name).second) fresh = name;
        ASSERT_FALSE(fresh.empty());
        EXPECT_EQ(testsupport::ReadBytes(folder / fresh),
                  std::to_string(call) + ";;;" +
                      testsupport::ReferenceReal(x[0], 5, 1) + ";" +
                      testsupport::ReferenceReal(x[1], 5, 1) + ";" +
                      testsupport::ReferenceReal(x[2], 5, 1) + ";" +
                      testsupport::ReferenceReal(x[3], 3, 3) + ";0;\r\n");
    }
}

TEST_F(Library, MissingFolderFailsThenTheNextCallWorks) {
    const std::string missing = folder / "nowhere";
    EXPECT_EQ(Example(missing.c_str()), 2);
    EXPECT_FALSE(testsupport::Exists(missing));
    EXPECT_EQ(Example(folder.path().c_str()), 0);
}

TEST_F(Library, FloatingPointStateOfTheCallerIsKept) {
    const testsupport::FloatState original = testsupport::CaptureFloatState();
    testsupport::SetHostileFloatState();
    const testsupport::FloatState hostile = testsupport::CaptureFloatState();
    const auto before = testsupport::Now();
    // NaN and infinities would trap if any computation touched them with
    // the caller's masks; another rounding mode would change the digits.
    const std::int32_t result = save(3, "r", "s", kNaN, -kInf, 2.0 / 3.0, 0.0625, 4,
                                     folder.path().c_str(), "t");
    const testsupport::FloatState afterCall = testsupport::CaptureFloatState();
    testsupport::RestoreFloatState(original);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(afterCall == hostile)
        << std::hex << "x87 " << hostile.x87 << " -> " << afterCall.x87 << ", mxcsr "
        << hostile.mxcsr << " -> " << afterCall.mxcsr << ", fpcr " << hostile.control
        << " -> " << afterCall.control << ", rounding " << hostile.rounding << " -> "
        << afterCall.rounding;
    EXPECT_EQ(OnlyFile(before, testsupport::Now()),
              "3;r;s;NAN;-INF;0.66667;0.063;4;t\r\n");
}

TEST_F(Library, ThreadsSharingAFolderNeverWriteATaskTwice) {
    constexpr int kThreads = 8, kCalls = 40;
    std::atomic<int> written{0}, taken{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string id = std::to_string(t * 1000 + i);
                const std::int32_t r = save(t * 1000 + i, id.c_str(), "", 0, 0, 0, 0, 0,
                                            folder.path().c_str(), "");
                (r == 0 ? written : r == 1 ? taken : other).fetch_add(1);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(other.load(), 0);
    const auto names = testsupport::List(folder.path());
    EXPECT_EQ(static_cast<int>(names.size()), written.load());
    std::set<std::string> ids;
    for (const auto &name : names) {
        const std::string line = testsupport::ReadBytes(folder / name);
        const auto semi = line.find(';');
        ASSERT_NE(semi, std::string::npos) << line;
        const std::string id = line.substr(0, semi);
        EXPECT_EQ(line, id + ";" + id + ";;0.00000;0.00000;0.00000;0.000;0;\r\n");
        EXPECT_TRUE(ids.insert(id).second) << "written twice: " << id;
    }
}

TEST(LibraryLifetime, NothingStaysOpenAndTheLibraryUnloads) {
    testsupport::TempFolder crowded, empty;
    const std::string missing = empty / "missing";
    const long handlesBefore = testsupport::OpenHandleCount();
    int armed = 0; // calls made while their whole span of counts was taken
    {
        LoadedLibrary lib(testsupport::LibraryPath());
        ASSERT_TRUE(lib.loaded());
        const SaveFileFn save = lib.saveFile();
        std::multiset<std::int32_t> seen;
#ifdef _WIN32
        constexpr int kRounds = 150, kWindow = 50; // Wine's file system is slow
#else
        constexpr int kRounds = 700, kWindow = 50;
#endif
        for (int i = 0; i < kRounds; ++i) {
            // Names of the coming milliseconds already taken in one folder.
            const std::int64_t now = taskdrop::MillisecondCount(testsupport::Now());
            for (std::int64_t c = now; c < now + kWindow; ++c) {
                if (!testsupport::Exists(crowded / TaskLeaf(c)))
                    testsupport::WriteBytes(crowded / TaskLeaf(c), "");
            }
            // The count only grows with the clock, so a call that starts and
            // ends inside the window forms a taken name, however slow the
            // machine was in taking them.
            const std::int64_t before = taskdrop::MillisecondCount(testsupport::Now());
            const std::int32_t r =
                save(i, "", "", 0, 0, 0, 0, 0, crowded.path().c_str(), "");
            const std::int64_t after = taskdrop::MillisecondCount(testsupport::Now());
            if (before >= now && after < now + kWindow) {
                ++armed;
                EXPECT_EQ(r, 1) << "count " << before << " to " << after;
            }
            seen.insert(r);
            seen.insert(save(i, "", "", 0, 0, 0, 0, 0, missing.c_str(), ""));
            seen.insert(save(i, "", "", 0, 0, 0, 0, 0, empty.path().c_str(), ""));
        }
        EXPECT_EQ(seen.count(2), static_cast<std::size_t>(kRounds));
        EXPECT_EQ(seen.count(0) + seen.count(1), 2u * kRounds);
        EXPECT_EQ(testsupport::OpenHandleCount(), handlesBefore);
        EXPECT_TRUE(lib.unload());
    }
    LoadedLibrary again(testsupport::LibraryPath());
    EXPECT_TRUE(again.loaded());
    EXPECT_NE(again.saveFile(), nullptr);
    if (armed == 0) GTEST_SKIP() << "machine too slow to take names ahead of the clock";
}

#ifndef _WIN32
// Run with a shim preloaded that steps the wall clock back an hour at every
// reading (TASKDROP_WALL_CLOCK_STEPS set); skipped otherwise.
class SteppedWallClock : public Library {
  protected:
    void SetUp() override {
        if (std::getenv("TASKDROP_WALL_CLOCK_STEPS") == nullptr)
            GTEST_SKIP() << "no stepping wall clock";
        Library::SetUp();
    }
};

TEST_F(SteppedWallClock, PauseEndsByTheSteadyClock) {
    timespec first{}, second{};
    clock_gettime(CLOCK_REALTIME, &first);
    clock_gettime(CLOCK_REALTIME, &second);
    ASSERT_LE(second.tv_sec, first.tv_sec - 3000) << "the wall clock does not step";
    // A pause timed by the wall clock would last for hours: the test ends
    // itself instead.
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        if (!returned.wait_for(held, std::chrono::seconds(20), [&] { return done; })) {
            std::fprintf(stderr, "a call has not returned after 20 s\n");
            std::_Exit(1);
        }
    });
    for (int i = 0; i < 3; ++i) {
        testsupport::TempFolder own;
        const std::int64_t started = testsupport::RealSteadyMs();
        EXPECT_EQ(Example(own.path().c_str()), 0);
        const std::int64_t took = testsupport::RealSteadyMs() - started;
        EXPECT_GE(took, 10);
        EXPECT_LT(took, 1000);
    }
    {
        const std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    returned.notify_one();
    watchdog.join();
}
#endif

// Run under a frozen clock (faketime, or the wall-clock shim) with the expected count
// in TASKDROP_FAKED_COUNT; skipped otherwise.
class FrozenClock : public Library {
  protected:
    void SetUp() override {
        const char *expected = std::getenv("TASKDROP_FAKED_COUNT");
        if (expected == nullptr) GTEST_SKIP() << "no frozen clock";
        count = std::stoll(expected);
        Library::SetUp();
    }
    std::int64_t count = 0;
};

TEST_F(FrozenClock, GivesTheExpectedNameAndThenOne) {
    EXPECT_EQ(Example(folder.path().c_str()), 0);
    EXPECT_EQ(testsupport::List(folder.path()),
              std::vector<std::string>{TaskLeaf(count)});
    EXPECT_EQ(testsupport::ReadBytes(folder / TaskLeaf(count)), kExampleLine);
    EXPECT_EQ(save(7, "other", "", 0, 0, 0, 0, 0, folder.path().c_str(), ""), 1);
    EXPECT_EQ(testsupport::ReadBytes(folder / TaskLeaf(count)), kExampleLine);
}

TEST_F(FrozenClock, PauseHoldsByTheRealSteadyClock) {
    // A time shim rewrites sleeps and may freeze the steady clock too; the
    // pause is still real time, and it ends.
    for (int i = 0; i < 3; ++i) {
        testsupport::TempFolder own;
        const std::int64_t started = testsupport::RealSteadyMs();
        ASSERT_EQ(Example(own.path().c_str()), 0);
        const std::int64_t took = testsupport::RealSteadyMs() - started;
        EXPECT_GE(took, 10);
        EXPECT_LT(took, 1000);
    }
}

TEST_F(FrozenClock, CallersRoundingModeDoesNotReachTheCount) {
    // 2010-03-19 11:54:31.000 gives ...0999 under round-to-nearest only.
    const testsupport::FloatState original = testsupport::CaptureFloatState();
    for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
        testsupport::TempFolder own;
        std::fesetround(mode);
        const std::int32_t result = Example(own.path().c_str());
        const int after = std::fegetround();
        testsupport::RestoreFloatState(original);
        EXPECT_EQ(result, 0) << mode;
        EXPECT_EQ(after, mode);
        EXPECT_EQ(testsupport::List(own.path()),
                  std::vector<std::string>{TaskLeaf(count)})
            << "rounding mode " << mode;
    }
}

} // namespace
