// The floors of a drain of waiting task files, in plain C (the drain
// benchmark, bench/drain_bench.py, runs them beside `taskdrop watch`):
//
//   taskdrop_drain_floor list IN               IN's task names read into memory
//                                              (readdir), then their number
//                                              printed: a plain listing
//   taskdrop_drain_floor drain IN OUT THREADS  the listing, then each task
//                                              opened, read, closed and moved
//                                              into OUT, never over a file
//                                              there, by THREADS threads
//   taskdrop_drain_floor exec IN OUT JOBS      the listing, then each task
//                                              claimed into OUT/.running, read,
//                                              `sh -c true` started with it as
//                                              input and waited for, and the
//                                              task moved into OUT (done), JOBS
//                                              commands at a time
//
// drain prints one line once its first task has moved, so that the time of
// the first task out is measured as for a consumer's first line.
#include "task_files.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using bench::Fail;

namespace {

int OpenFolder(const char *path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail(path);
    return fd;
}

std::vector<std::string> List(const char *dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    if (d == nullptr) Fail("opendir");
    while (const dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "task_", 5) == 0) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// Reads the whole (small) task file `name` in `dirFd`.
void Read(int dirFd, const char *name) {
    char buf[4096];
    const int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("open");
    if (read(fd, buf, sizeof buf) <= 0) Fail("read");
    close(fd);
}

void Move(int fromFd, const char *name, int toFd) {
    if (renameat2(fromFd, name, toFd, name, RENAME_NOREPLACE) != 0) Fail("rename");
}

void Drain(const char *in, const char *out, unsigned threads) {
    const std::vector<std::string> names = List(in);
    const int inFd = OpenFolder(in), outFd = OpenFolder(out);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> first{false};
    const auto work = [&] {
        for (std::size_t i; (i = next++) < names.size();) {
            Read(inFd, names[i].c_str());
            Move(inFd, names[i].c_str(), outFd);
            if (!first.load(std::memory_order_relaxed) && !first.exchange(true) &&
                write(1, "first\n", 6) != 6)
                Fail("write");
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
}

void Exec(const char *in, const char *out, unsigned jobs) {
    const std::vector<std::string> names = List(in);
    const std::string running = std::string(out) + "/.running";
    if (mkdir(running.c_str(), 0777) != 0) Fail("mkdir .running");
    const int inFd = OpenFolder(in), outFd = OpenFolder(out),
              runFd = OpenFolder(running.c_str());
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>("true"), nullptr};
    std::map<pid_t, const std::string *> started;
    std::size_t next = 0;
    while (next < names.size() || !started.empty()) {
        while (started.size() < jobs && next < names.size()) {
            const std::string &name = names[next++];
            Move(inFd, name.c_str(), runFd);
            Read(runFd, name.c_str());
            const std::string path = running + "/" + name;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, path.c_str(), O_RDONLY, 0);
            pid_t pid = 0;
            if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ) != 0)
                Fail("posix_spawn");
            posix_spawn_file_actions_destroy(&actions);
            started.emplace(pid, &name);
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) Fail("waitpid");
        const auto done = started.find(pid);
        if (done == started.end()) continue;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the command failed");
        Move(runFd, done->second->c_str(), outFd);
        started.erase(done);
    }
}

unsigned Count(const char *text) {
    const long n = std::atol(text);
    if (n < 1 || n > 256) {
        std::fprintf(stderr, "taskdrop_drain_floor: 1 to 256 threads or jobs\n");
        std::exit(2);
    }
    return static_cast<unsigned>(n);
}

} // namespace

int main(int argc, char **argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "list" && argc == 3) {
        std::printf("%zu\n", List(argv[2]).size());
        return 0;
    }
    if (what == "drain" && argc == 5) {
        Drain(argv[2], argv[3], Count(argv[4]));
        return 0;
    }
    if (what == "exec" && argc == 5) {
        Exec(argv[2], argv[3], Count(argv[4]));
        return 0;
    }
    std::fprintf(stderr, "usage: taskdrop_drain_floor list IN | drain IN OUT THREADS | "
                         "exec IN OUT JOBS\n");
    return 2;
}
