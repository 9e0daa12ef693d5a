// This platform's look at one task file, with a writer of its own that
// holds the file open as the library does: `read` reads what is there,
// `watch` (exact) knows the writer is still at it. And the errors of the
// folder system, which leave the caller's paths to the caller.
#include "os/folder_system.hpp"
#include "task/look_problem.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace taskdrop::tool {
namespace {

const std::string kLine = "7;a;b;0.50000;0.00000;0.00000;0.000;0;z\r\n";

// A file opened for writing and written, open until close().
class Writer {
  public:
    explicit Writer(const std::string &path) {
#ifdef _WIN32
        // As the library's writer: shared for reading only.
        file_ = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD done = 0;
        ok_ = file_ != INVALID_HANDLE_VALUE &&
              WriteFile(file_, kLine.data(), static_cast<DWORD>(kLine.size()), &done,
                        nullptr) &&
              done == kLine.size();
#else
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ok_ = fd_ >= 0 && write(fd_, kLine.data(), kLine.size()) ==
                              static_cast<ssize_t>(kLine.size());
#endif
    }
    ~Writer() {
        close();
    }
    bool ok() const {
        return ok_;
    }
    void close() {
#ifdef _WIN32
        if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
#else
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
#endif
    }

  private:
    bool ok_ = false;
#ifdef _WIN32
    HANDLE file_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// Whether a look that kept the file open took a lease on it.
bool LeaseTaken(const HeldFile &held) {
#ifdef _WIN32
    (void)held;
    return false; // nothing is kept open
#else
    return held.held() && fcntl(static_cast<int>(held.handle()), F_GETLEASE) != F_UNLCK;
#endif
}

LookOptions Options(std::int64_t maxSize, bool exact) {
    LookOptions options;
    options.maxSize = maxSize;
    options.exact = exact;
    return options;
}

TEST(LookTest, AFileItsWriterHoldsOpenIsReadOnlyWhenNotExact) {
    testsupport::TempFolder folder;
    const std::string path = folder / testsupport::TaskLeaf(7);
    const auto system = MakeFolderSystem(false);
    Writer writer(path);
    ASSERT_TRUE(writer.ok());

    Look look = system->look(path, Options(1000, false));
    EXPECT_EQ(look.kind, Look::Kind::Content);
    EXPECT_EQ(look.content, kLine);
    EXPECT_FALSE(look.closedKnown);
    EXPECT_FALSE(LeaseTaken(look.held));

    look = system->look(path, Options(1000, true));
    EXPECT_EQ(look.kind, Look::Kind::Writing);
    EXPECT_TRUE(look.content.empty());

    writer.close();
    look = system->look(path, Options(1000, true));
    EXPECT_EQ(look.kind, Look::Kind::Content);
    EXPECT_EQ(look.content, kLine);
    EXPECT_TRUE(look.closedKnown);

    look =
        system->look(path, Options(static_cast<std::int64_t>(kLine.size()) - 1, false));
    EXPECT_EQ(look.kind, Look::Kind::TooLarge);
    EXPECT_EQ(look.attributes.size, static_cast<std::int64_t>(kLine.size()));
    // One text for this cause in read and watch alike, with the size.
    EXPECT_EQ(LookProblem(look),
              "larger than --max-size (" + std::to_string(kLine.size()) +
                  " bytes, more than " + std::to_string(kLine.size() - 1) + ")");
}

TEST(LookTest, AMissingFileIsGoneWithTheReason) {
    testsupport::TempFolder folder;
    const auto system = MakeFolderSystem(false);
    for (bool listedRegular : {false, true}) {
        LookOptions options = Options(1000, false);
        options.listedRegular = listedRegular;
        const Look look = system->look(folder / testsupport::TaskLeaf(1), options);
        EXPECT_EQ(look.kind, Look::Kind::Gone);
        EXPECT_EQ(LookProblem(look).rfind("cannot open: ", 0), 0u) << LookProblem(look);
        EXPECT_GT(LookProblem(look).size(), std::string("cannot open: ").size());
    }
}

// `error` without the words that name a path of the folder system's own
// choosing (those holding `own`).
std::string WithoutOwnPaths(const std::string &error, const std::string &own) {
    if (own.empty()) return error;
    std::istringstream words(error);
    std::string word, rest;
    while (words >> word)
        if (word.find(own) == std::string::npos) rest += word + " ";
    return rest;
}

// Each failure gives the system's reason and what was attempted, never a
// path the caller passed, which the caller adds to its message (else it
// would say it twice); a path the folder system chose itself (the file
// beside the one written, testMove's file of its own) it names.
TEST(FolderSystemTest, AnErrorNamesNoPathTheCallerPassed) {
    testsupport::TempFolder folder;
    const auto system = MakeFolderSystem(false);
    const std::string file = folder / "a-file", missing = folder / "missing";
    testsupport::WriteBytes(file, "x");
    struct Row {
        const char *what;
        // The call, failing; false when it did not fail.
        std::function<bool(FolderSystem &, std::string &)> fails;
        std::vector<std::string> passed; // the paths the call was given
        std::string own;                 // in each path the folder system chose itself
    };
    const Row rows[] = {
        {"list a missing folder",
         [&](FolderSystem &fs, std::string &e) {
             std::vector<ListedEntry> entries;
             return !fs.list(missing, entries, e);
         },
         {missing},
         ""},
        {"look at a missing file",
         [&](FolderSystem &fs, std::string &e) {
             const Look look = fs.look(folder / "missing.dat", Options(100, false));
             e = look.error;
             return look.kind == Look::Kind::Gone;
         },
         {folder / "missing.dat"},
         ""},
        {"make a folder under a file",
         [&](FolderSystem &fs, std::string &e) {
             return !fs.makeFolder(fs.join(file, "sub"), e);
         },
         {file},
         ""},
        {"make a folder where a file is",
         [&](FolderSystem &fs, std::string &e) { return !fs.makeFolder(file, e); },
         {file},
         ""},
        {"move a file under a file",
         [&](FolderSystem &fs, std::string &e) {
             return fs.moveNoReplace(file, fs.join(file, "x"), e) == FileResult::Failed;
         },
         {file},
         ""},
        {"remove a file as a folder",
         [&](FolderSystem &fs, std::string &e) {
             return fs.removeFolder(file, e) == FileResult::Failed;
         },
         {file},
         ""},
        {"write a file in a missing folder",
         [&](FolderSystem &fs, std::string &e) {
             return !fs.writeFile(fs.join(missing, "f"), "x", e);
         },
         {missing},
         "f.new"},
        {"try a claim from a missing folder",
         [&](FolderSystem &fs, std::string &e) {
             return !fs.testMove(missing, folder.path(), e);
         },
         {missing, folder.path()},
         ".taskdrop-test."},
        {"try a claim into a file",
         [&](FolderSystem &fs, std::string &e) {
             return !fs.testMove(folder.path(), file, e);
         },
         {folder.path(), file},
         ".taskdrop-test."},
    };
    for (const Row &row : rows) {
        std::string error;
        ASSERT_TRUE(row.fails(*system, error)) << row.what;
        EXPECT_FALSE(error.empty()) << row.what;
        if (!row.own.empty()) {
            EXPECT_NE(error.find(row.own), std::string::npos)
                << row.what << ": " << error;
        }
        const std::string rest = WithoutOwnPaths(error, row.own);
        for (const std::string &path : row.passed)
            EXPECT_EQ(rest.find(path), std::string::npos)
                << row.what << ": " << error << " names " << path;
    }
}

// A listing of task names asked for in pieces hands on each name once,
// in a piece or in what is left at the end, and nothing that is no task:
// a folder of several pieces' worth, with other names among them.
TEST(FolderSystemTest, ATaskListingInPiecesGivesEachNameOnce) {
    testsupport::TempFolder folder;
    const auto system = MakeFolderSystem(false);
    constexpr std::int64_t kNames = 9000;
    for (std::int64_t count = 1; count <= kNames; ++count)
        testsupport::WriteBytes(folder / testsupport::TaskLeaf(count), "");
    for (const char *other : {"task_1.dat", "other.txt", "task_00000000000001.tmp"})
        testsupport::WriteBytes(folder / other, "");
    std::vector<ListedTask> all, out;
    std::size_t pieces = 0;
    std::string error;
    ASSERT_TRUE(system->listTasks(folder.path(), out, error,
                                  [&](std::vector<ListedTask> &piece) {
                                      EXPECT_FALSE(piece.empty());
                                      ++pieces;
                                      all.insert(all.end(), piece.begin(), piece.end());
                                  }))
        << error;
    all.insert(all.end(), out.begin(), out.end());
    std::vector<std::int64_t> counts;
    for (const ListedTask &t : all) {
        EXPECT_EQ(t.digits, 14);
        counts.push_back(t.count);
    }
    std::sort(counts.begin(), counts.end());
    std::vector<std::int64_t> expected(kNames);
    for (std::int64_t i = 0; i < kNames; ++i)
        expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(counts, expected) << pieces << " pieces";
}

#ifndef _WIN32
// A FIFO put under a task name after the listing said a regular file is
// there: the look, which then opens the entry without looking at it first,
// never blocks on it (a FIFO's open waits for a writer).
TEST(LookTest, AFifoSwappedInAfterTheListingNeverBlocksTheLook) {
    testsupport::TempFolder folder;
    const std::string path = folder / testsupport::TaskLeaf(5);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const auto system = MakeFolderSystem(false);
    for (const bool exact : {false, true}) {
        LookOptions options = Options(1000, exact);
        options.listedRegular = true;
        auto look = std::async(std::launch::async, [&system, &path, options] {
            return system->look(path, options);
        });
        if (look.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A writer lets the open go on, so that the test ends.
            const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            look.wait();
            close(writer);
            FAIL() << "the look blocked on the FIFO";
        }
        EXPECT_EQ(look.get().kind, Look::Kind::NotRegular);
    }
}

// The descriptor a look keeps goes with the look (or whoever took it over).
TEST(LookTest, AReadFileIsHeldOpenUntilItsLookGoes) {
    testsupport::TempFolder folder;
    const std::string path = folder / testsupport::TaskLeaf(3);
    const auto system = MakeFolderSystem(false);
    Writer(path).close();
    std::intptr_t fd = -1;
    {
        Look look = system->look(path, Options(1000, true));
        ASSERT_EQ(look.kind, Look::Kind::Content);
        ASSERT_TRUE(look.held.held());
        fd = look.held.handle();
        const HeldFile kept = std::move(look.held);
        look = Look{};
        EXPECT_NE(fcntl(static_cast<int>(fd), F_GETFD), -1) << "closed while held";
    }
    EXPECT_EQ(fcntl(static_cast<int>(fd), F_GETFD), -1) << "left open";
}
#endif

#ifndef _WIN32
// `read` makes one too: a stop must still end it at once, as it would
// any command; only watch() takes the stop over.
TEST(LookTest, AStopEndsTheProcessUntilFoldersAreWatched) {
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
    ASSERT_EQ(before.sa_handler, SIG_DFL);
    const auto system = MakeFolderSystem(false);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        ASSERT_EQ(sigaction(s, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << s;
    }
    system->watch({}, {});
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_NE(now.sa_handler, SIG_DFL);
    sigaction(SIGTERM, &before, nullptr);
    sigaction(SIGINT, &before, nullptr);
    sigaction(SIGHUP, &before, nullptr);
}

// The stop signals as they were, again at the end (watch() takes them over).
class StopSignalsKept {
  public:
    StopSignalsKept() {
        for (std::size_t i = 0; i < 3; ++i)
            sigaction(kSignals[i], nullptr, &before_[i]);
    }
    ~StopSignalsKept() {
        for (std::size_t i = 0; i < 3; ++i)
            sigaction(kSignals[i], &before_[i], nullptr);
    }

  private:
    static constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction before_[3]{};
};

// Whether the events of waits for up to `seconds` name `leaf` (0: one look
// at what is there already).
bool Told(FolderSystem &system, const std::string &leaf, double seconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    do {
        std::vector<Changed> changed;
        system.wait(seconds > 0 ? 50 : 0, changed);
        for (const Changed &c : changed)
            if (c.leaf == leaf) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Watching a folder for its writers' closes makes the kernel walk all it
// holds of the folder, so it is begun beside the listing: a file written
// and closed before then is still told of (by its name made), and closes
// are told of from then on.
TEST(FolderEventsTest, AFileMadeBeforeClosesAreWatchedIsToldOfAndClosesAreAfter) {
    testsupport::TempFolder folder;
    StopSignalsKept kept;
    const auto system = MakeFolderSystem(false);
    system->watch({folder.path()}, {true});
    {
        // Made, written and closed before any listing or wait.
        Writer early(folder / testsupport::TaskLeaf(1));
        ASSERT_TRUE(early.ok());
    }
    EXPECT_TRUE(Told(*system, testsupport::TaskLeaf(1), 5));

    std::vector<ListedTask> listed;
    std::string error;
    ASSERT_TRUE(system->listTasks(folder.path(), listed, error, {})) << error;
    EXPECT_EQ(listed.size(), 1u);
    // A writer's close is told of once closes are watched (soon after the
    // listing opened the folder): a file made before that may be told of by
    // its name alone, so each round's file is made, its name heard, and
    // then closed.
    bool toldClose = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::int64_t count = 2; !toldClose && std::chrono::steady_clock::now() < end;
         ++count) {
        const std::string leaf = testsupport::TaskLeaf(count);
        Writer writer(folder / leaf);
        ASSERT_TRUE(writer.ok());
        Told(*system, leaf, 0);
        writer.close();
        toldClose = Told(*system, leaf, 0.5);
    }
    EXPECT_TRUE(toldClose) << "no writer's close was told of";
}
#endif

} // namespace
} // namespace taskdrop::tool
