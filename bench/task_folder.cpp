// Makes and removes the folders of waiting task files that the drain
// benchmark (bench/drain_bench.py) measures, fast enough for a million files
// per run, so that only the drain itself is timed.
//
//   taskdrop_task_folder fill DIR FILES [sync]  DIR made, with FILES task files
//                                               (counts 1,000,000 on, in count
//                                               order); with sync, its file
//                                               system synced after
//   taskdrop_task_folder clear DIR              DIR and all in it removed
#include "task_files.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using bench::Fail;

namespace {

constexpr long kFirstCount = 1000000;
constexpr unsigned kRemovers = 8;

void Fill(const char *dir, long files, bool sync) {
    if (mkdir(dir, 0777) != 0) Fail("mkdir");
    const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) Fail("open folder");
    // One writer: the entries come out of a listing in the order written, as
    // from the library's writers, and a folder's creations take its lock one
    // at a time anyway.
    for (long i = 0; i < files; ++i) {
        const std::string name = bench::TaskName(kFirstCount + i);
        const std::string line = bench::TaskLine(i);
        const int fd =
            openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) Fail("create");
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            Fail("write");
        close(fd);
    }
    // Written back now, so that the drain does not share the disk with it.
    if (sync && syncfs(dirFd) != 0) Fail("syncfs");
    close(dirFd);
}

// Removes DIR's contents: its files by several threads, folders in turn.
void Clear(int parentFd, const char *dir) {
    const int dirFd = openat(parentFd, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        if (errno == ENOENT) return;
        Fail("open folder");
    }
    std::vector<std::string> files, folders;
    DIR *d = fdopendir(dup(dirFd));
    if (d == nullptr) Fail("fdopendir");
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        (e->d_type == DT_DIR ? folders : files).emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string &f : folders)
        Clear(dirFd, f.c_str());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> removers;
    for (unsigned t = 0; t < std::min<std::size_t>(kRemovers, files.size() / 1000 + 1);
         ++t)
        removers.emplace_back([&] {
            for (std::size_t i; (i = next++) < files.size();)
                if (unlinkat(dirFd, files[i].c_str(), 0) != 0) Fail("unlink");
        });
    for (std::thread &r : removers)
        r.join();
    close(dirFd);
    if (unlinkat(parentFd, dir, AT_REMOVEDIR) != 0) Fail("rmdir");
}

} // namespace

int main(int argc, char **argv) {
    const std::string what = argc > 2 ? argv[1] : "";
    if (what == "fill" && argc >= 4) {
        Fill(argv[2], std::atol(argv[3]),
             argc > 4 && std::strcmp(argv[4], "sync") == 0);
        return 0;
    }
    if (what == "clear" && argc == 3) {
        Clear(AT_FDCWD, argv[2]);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: taskdrop_task_folder fill DIR FILES [sync] | clear DIR\n");
    return 2;
}
