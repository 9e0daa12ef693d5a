// The POSIX implementation of the seam: the task file's descriptor, writes
// and pauses cut short by signals, and clock readings after 2038.
#include "platform_posix.hpp"
#include "task_file.hpp"

#include "example_task.hpp"
#include "scripted_platform.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using taskdrop::LocalTime;
using testsupport::At;

namespace {

taskdrop::Platform &Posix() {
    return taskdrop::SystemPlatform();
}

std::atomic<int> signalsTaken{0};
void CountSignal(int) {
    signalsTaken.fetch_add(1);
}

// SIGALRM to the process every 1.5 ms while it lives, as a host's interval
// timer sends them. The handler is installed without SA_RESTART, so that
// sleeps and blocked writes end early; it stays installed afterwards, for a
// signal still on its way. (No thread sends them: under qemu-i386 a thread
// can no longer be joined once signals came to the process.)
class TimerSignals {
  public:
    TimerSignals() {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        itimerval every{};
        every.it_interval.tv_usec = 1500;
        every.it_value.tv_usec = 1500;
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~TimerSignals() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    TimerSignals(const TimerSignals &) = delete;
    TimerSignals &operator=(const TimerSignals &) = delete;
};

TEST(PosixPause, SuccessfulCallUnderFrequentSignalsLastsTenMilliseconds) {
    testsupport::TempFolder folder;
    testsupport::ScriptedPlatform platform;
    const TimerSignals signals;
    for (int i = 0; i < 5; ++i) {
        platform.clock = At(2025, 6, 1, 12, 0, 0, i * 10);
        const int before = signalsTaken.load();
        const std::int64_t started = testsupport::SteadyMs();
        ASSERT_EQ(WriteTaskFile(platform, testsupport::ExampleFields(),
                                folder.path().c_str()),
                  0);
        EXPECT_GE(testsupport::SteadyMs() - platform.closedAtMs, 10) << "call " << i;
        EXPECT_GE(testsupport::SteadyMs() - started, 10) << "call " << i;
        // (ThreadSanitizer runs the handler once for the signals that came
        // during a system call.)
        EXPECT_GE(signalsTaken.load() - before, 1) << "no signal during call " << i;
    }
}

TEST(PosixFiles, TaskFileDescriptorIsClosedOnExec) {
    // Otherwise it leaks into every program the host starts during a call.
    testsupport::TempFolder folder;
    taskdrop::FileName name;
    ASSERT_TRUE(taskdrop::FormTaskFileName(Posix(), folder.path(), 1, name));
    taskdrop::FileHandle file{};
    ASSERT_TRUE(Posix().createExclusive(name, file));
    const int flags = fcntl(static_cast<int>(file), F_GETFD);
    EXPECT_TRUE(Posix().close(file));
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

// The file is created with the permissions the process's umask leaves of
// read and write for all, so that a consumer under another account can read
// it, on every path of the write sequence that leaves a file.
TEST(PosixFiles, TaskFileModeIsWhatTheUmaskLeavesOnEveryPath) {
    struct Path {
        const char *what;
        int createFailures;
        std::optional<std::size_t> writeFailsAfter;
        bool closeFails;
        std::int32_t result;
    };
    const Path paths[] = {{"written", 0, std::nullopt, false, 0},
                          {"created after failed creations", 2, std::nullopt, false, 0},
                          {"a write that failed", 0, 5, false, 2},
                          {"a close that failed", 0, std::nullopt, true, 2}};
    testsupport::TempFolder folder;
    int second = 0; // a name of its own for each file
    for (const mode_t mask : {0000, 0022, 0027, 0077}) {
        for (const Path &path : paths) {
            SCOPED_TRACE(std::string(path.what) + ", umask " + std::to_string(mask));
            testsupport::ScriptedPlatform platform;
            platform.clock = At(2025, 6, 1, 12, 0, second++);
            platform.createFailures = path.createFailures;
            platform.writeFailsAfter = path.writeFailsAfter;
            platform.closeFails = path.closeFails;
            const mode_t before = umask(mask);
            const std::int32_t result = WriteTaskFile(
                platform, testsupport::ExampleFields(), folder.path().c_str());
            umask(before);
            EXPECT_EQ(result, path.result);
            struct stat st {};
            const std::string file =
                folder /
                testsupport::TaskLeaf(taskdrop::MillisecondCount(*platform.clock));
            ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        }
    }
}

// Bytes that differ from their neighbours, so that a repeated or skipped
// stretch shows.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Reads a pipe in a child process, in small pieces with short breaks, so
// that the writer keeps blocking on a full pipe, and compares what came
// with what was written; stops as soon as more came (the writer then fails).
class SlowReader {
  public:
    enum Verdict { Same = 0, Different = 1, More = 2 };

    SlowReader(const int (&fds)[2], const std::string &expected) {
        pid_ = fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            std::string got;
            char buf[4096];
            for (;;) {
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
                if (got.size() > expected.size()) _exit(More);
                usleep(20);
            }
            _exit(got == expected ? Same : Different);
        }
        ::close(fds[0]);
    }
    // The verdict, once the writer's end is closed; -1 when the child failed.
    int finish() {
        int status = 0;
        if (pid_ < 0) return -1;
        while (waitpid(pid_, &status, 0) < 0)
            if (errno != EINTR) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
};

class PosixPipe : public ::testing::Test {
  protected:
    void SetUp() override {
        previousPipe_ = std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(pipe(fds_), 0);
    }
    void TearDown() override {
        if (fds_[1] >= 0) ::close(fds_[1]);
        std::signal(SIGPIPE, previousPipe_);
    }
    // Starts the reader; the writer's end stays with the test.
    SlowReader Reader(const std::string &expected) {
        return SlowReader(fds_, expected);
    }
    int WriteEnd() const { return fds_[1]; }
    void CloseWriteEnd() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

  private:
    int fds_[2] = {-1, -1};
    void (*previousPipe_)(int) = SIG_DFL;
};

TEST_F(PosixPipe, SignalsCutPlainWritesShortHere) {
    // The premise of the test below: on this system a blocked write into a
    // pipe returns early with part of its bytes when a signal comes.
    const std::string data = Pattern(4 << 20, 1);
    SlowReader reader = Reader(data);
    int shortWrites = 0;
    {
        const TimerSignals signals;
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = write(WriteEnd(), data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
            shortWrites += done < data.size();
        }
    }
    CloseWriteEnd();
    EXPECT_EQ(reader.finish(), SlowReader::Same);
    EXPECT_GE(shortWrites, 2);
}

TEST_F(PosixPipe, GatheredWriteCutShortBySignalsDeliversEveryByteOnceInOrder) {
    // Pieces much longer than the pipe, so that writes end part-way through
    // one piece again and again, next to short and empty ones.
    const std::string a = Pattern(1500000, 2), b = Pattern(1, 3),
                      c = Pattern(900001, 4), d = Pattern(70000, 5),
                      e = Pattern(1200000, 6);
    const std::string_view pieces[] = {a, b, "", c, d, "", e};
    SlowReader reader = Reader(a + b + c + d + e);
    bool written = false;
    {
        const TimerSignals signals;
        written = Posix().writeAll(WriteEnd(), pieces, std::size(pieces));
    }
    CloseWriteEnd();
    EXPECT_TRUE(written);
    EXPECT_EQ(reader.finish(), SlowReader::Same)
        << "1: other bytes came, 2: more bytes than were written";
}

// The local reading of a wall-clock value, through the same conversion as
// the clock, in zones set for the test.
class PosixClock : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        hadZone_ = tz != nullptr;
        if (hadZone_) zone_ = tz;
    }
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", zone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static void Zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    bool hadZone_ = false;
    std::string zone_;
};

TEST_F(PosixClock, TimeHoldsYearsAfter2038) {
    EXPECT_EQ(sizeof(time_t), 8u);
}

TEST_F(PosixClock, ReadingsAfter2038GiveTheirNames) {
    const struct {
        std::int64_t seconds;
        long nanoseconds;
        const char *zone;
        LocalTime local;
        std::int64_t count;
    } cases[] = {
        // The last second a 32-bit time_t holds, and the next.
        {2147483647, 0, "UTC", At(2038, 1, 19, 3, 14, 7), 979874047000},
        {2147483648, 999999999, "UTC", At(2038, 1, 19, 3, 14, 8, 999), 979874048999},
        {2208988800, 0, "UTC", At(2040, 1, 1), 1041379200000},
        {2208988800, 5000000, "Asia/Tokyo", At(2040, 1, 1, 9, 0, 0, 5), 1041411600005},
        {2208988800, 0, "America/New_York", At(2039, 12, 31, 19), 1041361199999},
        // Past what even an unsigned 32-bit count of seconds holds.
        {4294967296, 0, "UTC", At(2106, 2, 7, 6, 28, 16), 3127357696000},
        {253402300799, 0, "UTC", At(9999, 12, 31, 23, 59, 59), 252234691199000},
    };
    for (const auto &c : cases) {
        Zone(c.zone);
        LocalTime got;
        ASSERT_TRUE(taskdrop::LocalTimeAt(c.seconds, c.nanoseconds, got))
            << c.seconds << " " << c.zone;
        const LocalTime &w = c.local;
        EXPECT_EQ((std::vector<int>{got.year, got.month, got.day, got.hour, got.minute,
                                    got.second, got.millisecond}),
                  (std::vector<int>{w.year, w.month, w.day, w.hour, w.minute, w.second,
                                    w.millisecond}))
            << c.seconds << " " << c.zone;
        EXPECT_EQ(testsupport::TaskLeaf(taskdrop::MillisecondCount(got)),
                  testsupport::TaskLeaf(c.count))
            << c.seconds << " " << c.zone;
    }
}

} // namespace
