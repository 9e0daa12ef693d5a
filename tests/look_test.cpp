// This platform's look at one task file, with a writer of its own that
// holds the file open as the library does: `read` reads what is there,
// `watch` (exact) knows the writer is still at it.
#include "folder_system.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>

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
bool LeaseTaken(std::intptr_t held) {
#ifdef _WIN32
    (void)held;
    return false; // nothing is kept open
#else
    return held >= 0 && fcntl(static_cast<int>(held), F_GETLEASE) != F_UNLCK;
#endif
}

TEST(LookTest, AFileItsWriterHoldsOpenIsReadOnlyWhenNotExact) {
    testsupport::TempFolder folder;
    const std::string path = folder / testsupport::TaskLeaf(7);
    const auto system = MakeFolderSystem(false);
    Writer writer(path);
    ASSERT_TRUE(writer.ok());

    Look look = system->look(path, 1000, /*exact=*/false, false);
    EXPECT_EQ(look.kind, Look::Kind::Content);
    EXPECT_EQ(look.content, kLine);
    EXPECT_FALSE(look.closedKnown);
    EXPECT_FALSE(LeaseTaken(look.held));
    system->release(look.held);

    look = system->look(path, 1000, /*exact=*/true, false);
    EXPECT_EQ(look.kind, Look::Kind::Writing);
    EXPECT_TRUE(look.content.empty());
    system->release(look.held);

    writer.close();
    look = system->look(path, 1000, /*exact=*/true, false);
    EXPECT_EQ(look.kind, Look::Kind::Content);
    EXPECT_EQ(look.content, kLine);
    EXPECT_TRUE(look.closedKnown);
    system->release(look.held);

    look =
        system->look(path, static_cast<std::int64_t>(kLine.size()) - 1, false, false);
    EXPECT_EQ(look.kind, Look::Kind::TooLarge);
    EXPECT_EQ(look.size, static_cast<std::int64_t>(kLine.size()));
    EXPECT_EQ(LookProblem(look), "larger than --max-size");
    system->release(look.held);
}

TEST(LookTest, AMissingFileIsGoneWithTheReason) {
    testsupport::TempFolder folder;
    const auto system = MakeFolderSystem(false);
    for (bool listedRegular : {false, true}) {
        const Look look =
            system->look(folder / testsupport::TaskLeaf(1), 1000, false, listedRegular);
        EXPECT_EQ(look.kind, Look::Kind::Gone);
        EXPECT_EQ(LookProblem(look).rfind("cannot open: ", 0), 0u) << LookProblem(look);
        EXPECT_GT(LookProblem(look).size(), std::string("cannot open: ").size());
    }
}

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
#endif

} // namespace
} // namespace taskdrop::tool
