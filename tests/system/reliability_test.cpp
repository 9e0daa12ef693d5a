// The built library under load, faults and hostile input.
#include "host.hpp"
#include "library_fixture.hpp"
#include "task_file.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using testsupport::TaskLeaf;

namespace {

#ifdef _WIN32
// Wine runs the processes more slowly: a shorter form.
constexpr int kProcesses = 2, kThreads = 8, kCalls = 40;
#else
constexpr int kProcesses = 4, kThreads = 16, kCalls = 400;
#endif

std::string LineOf(long id, int process) {
    return std::to_string(id) + ";" + std::to_string(id) +
           ";x;0.50000;-0.50000;0.00000;0.000;" + std::to_string(process) + ";y\r\n";
}

TEST(Contention, ProcessesAndThreadsShareOneFolderWithoutLossOrDuplicates) {
    testsupport::TempFolder folder, logs;
    std::vector<std::vector<std::string>> programs;
    for (int p = 0; p < kProcesses; ++p)
        programs.push_back({testsupport::ProgramPath("probe_host"), "contend",
                            testsupport::LibraryPath(), folder.path(),
                            std::to_string(p), std::to_string(kThreads),
                            std::to_string(kCalls),
                            logs / ("log" + std::to_string(p))});
    const auto codes = testsupport::RunTogether(programs);
    for (int code : codes)
        ASSERT_EQ(code, 0);

    // id -> process, for every call that reported 0.
    std::map<long, int> written;
    long calls = 0, taken = 0;
    for (int p = 0; p < kProcesses; ++p) {
        std::ifstream log(logs / ("log" + std::to_string(p)));
        long id;
        int result;
        while (log >> id >> result) {
            log.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); // timings
            ++calls;
            ASSERT_TRUE(result == 0 || result == 1)
                << "call " << id << " gave " << result;
            if (result == 0) written.emplace(id, p);
            taken += result == 1;
        }
    }
    ASSERT_EQ(calls, static_cast<long>(kProcesses) * kThreads * kCalls);

    std::set<long> found;
    for (const auto &name : testsupport::List(folder.path())) {
        const std::string content = testsupport::ReadBytes(folder / name);
        const long id = std::stol(content.substr(0, content.find(';')));
        const auto it = written.find(id);
        ASSERT_NE(it, written.end()) << name << " holds a call that did not report 0";
        EXPECT_EQ(content, LineOf(id, it->second)) << name;
        EXPECT_TRUE(found.insert(id).second) << "written twice: " << id;
    }
    EXPECT_EQ(found.size(), written.size()) << "calls that reported 0 lack their file";
    RecordProperty("written", static_cast<int>(written.size()));
    RecordProperty("taken", static_cast<int>(taken));
}

TEST(HostileInput, TextOfTensOfMegabytesIsWrittenWholeInBoundedMemory) {
    testsupport::TempFolder folder, out;
    constexpr long kMegabytes = 24;
    const auto codes = testsupport::RunTogether(
        {{testsupport::ProgramPath("probe_host"), "big", testsupport::LibraryPath(),
          folder.path(), std::to_string(kMegabytes), out / "report"}});
    ASSERT_EQ(codes[0], 0);
    int result = -1;
    long long grown = -1;
    std::ifstream(out / "report") >> result >> grown;
    EXPECT_EQ(result, 0);

    std::string text(static_cast<std::size_t>(kMegabytes) << 20, 'b');
    for (std::size_t i = 0; i < text.size(); i += 4096)
        text[i] = ';';
    const auto names = testsupport::List(folder.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(testsupport::ReadBytes(folder / names[0]) ==
                "0;" + text + ";;0.00000;0.00000;0.00000;0.000;0;\r\n");
#if !defined(TASKDROP_SANITIZED)
    // ASCII text goes to the file from the host's buffer: no copy on Linux,
    // one joined copy for the single WriteFile on Windows.
    if (grown >= 0) {
        const long long n = static_cast<long long>(text.size());
#ifdef _WIN32
        EXPECT_LE(grown, 2 * n + (1 << 20));
#else
        EXPECT_LE(grown, n + (1 << 20));
#endif
        RecordProperty("peak_growth", std::to_string(grown));
    }
#endif
}

class Hostile : public testsupport::LibraryTest {
  protected:
    std::int32_t Call(const std::string &folderPath, const char *text = "t") {
        return save(5, text, "", 0, 0, 0, 0, 0, folderPath.c_str(), "");
    }
    // Every file below the root folder, as paths relative to it.
    std::set<std::string> Tree() const {
        std::set<std::string> all;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root.path()))
            all.insert(std::filesystem::relative(e.path(), root.path()).string());
        return all;
    }

    testsupport::TempFolder root;
};

TEST_F(Hostile, FolderSpellingsResolveAsThePlatformResolvesThem) {
    const std::string s = testsupport::kSeparator;
    testsupport::MakeDirectory(root / "a");
    const struct {
        std::string folder;
        std::string lands; // folder, relative to the root, that gets the file
    } cases[] = {
        {root / "a" + s + "..", "."},
        {root / "a" + s, "a"},
        {root.path() + s + s + "a" + s + s, "a"},
        {root / "a" + s + "." + s, "a"},
    };
    for (const auto &c : cases) {
        const auto before = Tree();
        ASSERT_EQ(Call(c.folder), 0) << c.folder;
        const auto after = Tree();
        std::vector<std::string> added;
        for (const auto &p : after)
            if (!before.count(p)) added.push_back(p);
        ASSERT_EQ(added.size(), 1u) << c.folder;
        EXPECT_EQ(std::filesystem::path(added[0]).parent_path().string(),
                  c.lands == "." ? "" : c.lands)
            << c.folder;
    }
}

TEST_F(Hostile, FolderThatIsAFileFailsAndTouchesNothing) {
    testsupport::WriteBytes(root / "file", "keep");
    EXPECT_EQ(Call(root / "file"), 2);
    EXPECT_EQ(Tree(), std::set<std::string>{"file"});
    EXPECT_EQ(testsupport::ReadBytes(root / "file"), "keep");
}

TEST_F(Hostile, EveryByteValueInATextGivesACompleteLine) {
    std::string bytes;
    for (int b = 1; b < 256; ++b)
        bytes += static_cast<char>(b);
    ASSERT_EQ(Call(root.path(), bytes.c_str()), 0);
    const auto names = testsupport::List(root.path());
    ASSERT_EQ(names.size(), 1u);
    const std::string line = testsupport::ReadBytes(root / names[0]);
#ifdef _WIN32
    // The ASCII part passes unchanged whatever the code page.
    EXPECT_EQ(line.substr(0, 2 + 127), "5;" + bytes.substr(0, 127));
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
#else
    // Each byte from 80 up stands alone, so each is one ill-formed sequence.
    std::string expected = "5;" + bytes.substr(0, 127);
    for (int b = 0x80; b < 0x100; ++b)
        expected += "\xEF\xBF\xBD";
    EXPECT_EQ(line, expected + ";;0.00000;0.00000;0.00000;0.000;0;\r\n");
#endif
}

#ifndef _WIN32
// Runs the call in a child process as the unprivileged user when the tests
// run as root (as the caller itself otherwise) and returns its result.
int CallAsUnprivileged(SaveFileFn save, const std::string &folderPath) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        _exit(save(1, "a", "b", 0, 0, 0, 0, 2, folderPath.c_str(), "c"));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Hostile, FolderTheCallerMayNotWriteFails) {
    const std::string locked = root / "locked";
    testsupport::MakeDirectory(locked);
    chmod(root.path().c_str(), 0755);
    chmod(locked.c_str(), 0555);
    EXPECT_EQ(CallAsUnprivileged(save, locked), 2);
    EXPECT_TRUE(testsupport::List(locked).empty());
}

TEST_F(Hostile, PathTheCallerMayNotSearchFails) {
    const std::string closed = root / "closed", inner = closed + "/inner";
    testsupport::MakeDirectory(inner);
    chmod(root.path().c_str(), 0755);
    chmod(inner.c_str(), 0777);
    chmod(closed.c_str(), 0666); // readable, not searchable
    EXPECT_EQ(CallAsUnprivileged(save, inner), 2);
    chmod(closed.c_str(), 0755);
    EXPECT_TRUE(testsupport::List(inner).empty());
}

// A small tmpfs that the test mounts and fills.
class FullFileSystem : public testsupport::LibraryTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
        mountPoint = root / "mnt";
        testsupport::MakeDirectory(mountPoint);
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
        LibraryTest::SetUp();
    }
    void TearDown() override {
        if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
    }
    // Fills the file system, then gives `spare` bytes back.
    void Fill(off_t spare = 0) {
        const int fd = open((mountPoint + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {}
        while (write(fd, block.data(), 1) > 0) {}
        const off_t size = lseek(fd, 0, SEEK_END);
        ASSERT_GT(size, spare);
        ASSERT_EQ(ftruncate(fd, size - spare), 0);
        close(fd);
    }

    testsupport::TempFolder root;
    std::string mountPoint;
    bool mounted = false;
};

TEST_F(FullFileSystem, WriteFailsLeavingTheBeginningThenWorksWhenFreed) {
    Fill();
    const std::string text(64 * 1024, 'z');
    const std::string line = "9;" + text + ";;0.00000;0.00000;0.00000;0.000;0;\r\n";
    EXPECT_EQ(save(9, text.c_str(), "", 0, 0, 0, 0, 0, mountPoint.c_str(), ""), 2);
    auto names = testsupport::List(mountPoint);
    ASSERT_EQ(names.size(), 2u); // the filler and the task file
    const std::string left = testsupport::ReadBytes(mountPoint + "/" + names[1]);
    EXPECT_LT(left.size(), line.size());
    EXPECT_EQ(left, line.substr(0, left.size()));

    std::remove((mountPoint + "/filler").c_str());
    // The leftover keeps its name taken: let the clock move on first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(save(9, text.c_str(), "", 0, 0, 0, 0, 0, mountPoint.c_str(), ""), 0);
    names = testsupport::List(mountPoint);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(testsupport::ReadBytes(mountPoint + "/" + names[1]) == line);
}

TEST_F(FullFileSystem, FewKibibytesLeftAndALongerTextFails) {
    // The first write takes what room is left, the next finds none: a file
    // cut short is never reported as written.
    Fill(16 * 1024);
    const std::string text(96 * 1024, 'y');
    const std::string line = "4;" + text + ";;0.00000;0.00000;0.00000;0.000;0;\r\n";
    EXPECT_EQ(save(4, text.c_str(), "", 0, 0, 0, 0, 0, mountPoint.c_str(), ""), 2);
    const auto names = testsupport::List(mountPoint);
    ASSERT_EQ(names.size(), 2u);
    const std::string left = testsupport::ReadBytes(mountPoint + "/" + names[1]);
    EXPECT_GE(left.size(), 4096u); // the room left was used
    EXPECT_LT(left.size(), line.size());
    EXPECT_TRUE(left == line.substr(0, left.size()));
}
#endif

} // namespace
