// `taskdrop watch` against its floors, side by side (scripts/bench.sh); the
// drain of waiting files, with and without --exec, against the floors and
// the peers is bench/drain_bench.py's:
//   latency: from a writer's close to watch's line on its output, on a
//          local folder;
//   acknowledgement: FILES tasks drained with --exec: what the extra
//          renames of a task in progress cost per task, in plain C, and
//          what watch adds per task to forking and waiting the command.
// Each is run several times; the median decides, the spread is shown.
//
//   taskdrop_watch_bench TASKDROP [SCRATCH_FOLDER] [FILES]
#include "task_files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

using bench::Fail;
using bench::TaskLine;
using bench::TaskName;

void Clear(const std::string &dir) {
    const std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) Fail("rm");
}

void Fill(const std::string &dir, long files) {
    Clear(dir);
    if (mkdir(dir.c_str(), 0777) != 0) Fail("mkdir");
    for (long i = 0; i < files; ++i) {
        const std::string path = dir + "/" + TaskName(1000000 + i);
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) Fail("create");
        const std::string line = TaskLine(i);
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            Fail("write");
        close(fd);
    }
}

pid_t Spawn(const std::vector<std::string> &args, int outFd) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        Fail("spawn");
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

double WatchDrain(const std::string &tool, const std::string &in,
                  const std::string &out, long files,
                  const std::vector<std::string> &extra = {}) {
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto start = Clock::now();
    std::vector<std::string> args = {tool,     "watch",  "--claim", out,
                                     "--once", "--json", in};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = Spawn(args, devnull);
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = Clock::now();
    close(devnull);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("watch failed");
    long left = 0;
    DIR *d = opendir(in.c_str());
    while (const dirent *e = readdir(d))
        left += std::strncmp(e->d_name, "task_", 5) == 0;
    closedir(d);
    if (left != 0) {
        std::fprintf(stderr, "watch left %ld of %ld files\n", left, files);
        std::exit(1);
    }
    return Seconds(start, end);
}

// Latencies in seconds: a file written and closed as the library writes it,
// then the time until watch's line arrives.
std::vector<double> Latencies(const std::string &tool, const std::string &dir,
                              int samples) {
    Clear(dir);
    if (mkdir(dir.c_str(), 0777) != 0) Fail("mkdir");
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) Fail("pipe");
    const pid_t pid = Spawn({tool, "watch", "--json", dir}, pipeFds[1]);
    close(pipeFds[1]);
    usleep(200000); // watching
    std::vector<double> out;
    std::string pending;
    char buf[65536];
    for (int i = 0; i < samples; ++i) {
        const std::string path = dir + "/" + TaskName(5000000 + i);
        const std::string line = TaskLine(i);
        const int fd =
            open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) Fail("create");
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            Fail("write");
        close(fd);
        const auto closed = Clock::now();
        while (pending.find('\n') == std::string::npos) {
            pollfd p{pipeFds[0], POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) Fail("no line from watch");
            const ssize_t n = read(pipeFds[0], buf, sizeof buf);
            if (n <= 0) Fail("watch ended");
            pending.append(buf, static_cast<std::size_t>(n));
        }
        out.push_back(Seconds(closed, Clock::now()));
        pending.erase(0, pending.find('\n') + 1);
        usleep(2000);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(pipeFds[0]);
    Clear(dir);
    return out;
}

// The floor of a command per task: `sh -c true` forked and waited for `runs`
// times, `parallel` at a time.
double ForkWaitFloor(long runs, int parallel) {
    const auto start = Clock::now();
    int running = 0;
    for (long i = 0; i < runs; ++i) {
        if (running == parallel) {
            if (wait(nullptr) < 0) Fail("wait");
            --running;
        }
        const pid_t pid = fork();
        if (pid < 0) Fail("fork");
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", "true", static_cast<char *>(nullptr));
            _exit(127);
        }
        ++running;
    }
    for (; running > 0; --running)
        if (wait(nullptr) < 0) Fail("wait");
    return Seconds(start, Clock::now());
}

// The renames of each task in plain C: one into DIR (a claim), or those of a
// task in progress (into the consumer's folder, its first attempt, into DIR).
double RenameFloor(const std::string &in, const std::string &out, bool inProgress) {
    const std::string running = out + "/.running";
    if (mkdir(out.c_str(), 0777) != 0 || mkdir(running.c_str(), 0777) != 0)
        Fail("mkdir");
    std::vector<std::string> names;
    DIR *d = opendir(in.c_str());
    while (const dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "task_", 5) == 0) names.emplace_back(e->d_name);
    closedir(d);
    const auto start = Clock::now();
    for (const auto &n : names) {
        const std::string from = in + "/" + n, to = out + "/" + n;
        if (!inProgress) {
            if (rename(from.c_str(), to.c_str()) != 0) Fail("rename");
            continue;
        }
        const std::string claimed = running + "/" + n + "~0",
                          begun = running + "/" + n + "~1";
        if (rename(from.c_str(), claimed.c_str()) != 0 ||
            rename(claimed.c_str(), begun.c_str()) != 0 ||
            rename(begun.c_str(), to.c_str()) != 0)
            Fail("rename");
    }
    return Seconds(start, Clock::now());
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: taskdrop_watch_bench TASKDROP [SCRATCH] [FILES]\n");
        return 2;
    }
    const std::string tool = argv[1];
    const std::string scratch = argc > 2 ? argv[2] : "/tmp/taskdrop-watch-bench";
    const long files = argc > 3 ? std::atol(argv[3]) : 100000;
    constexpr int kRuns = 5;
    Clear(scratch);
    if (mkdir(scratch.c_str(), 0777) != 0) Fail("mkdir scratch");
    const std::string in = scratch + "/in", out = scratch + "/out";

    const auto spread = [](const std::vector<double> &v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()),
                              *std::max_element(v.begin(), v.end()));
    };

    std::vector<double> medians;
    std::vector<double> all;
    for (int run = 0; run < kRuns; ++run) {
        const auto l = Latencies(tool, scratch + "/live", 200);
        medians.push_back(Median(l));
        all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    const double median = Median(medians) * 1000;
    std::printf("close-to-emit latency on a local folder, %d runs of 200 tasks:\n",
                kRuns);
    std::printf(
        "  median %.3f ms (run medians %.3f..%.3f ms; p90 %.3f ms, max %.3f ms)\n",
        median, spread(medians).first * 1000, spread(medians).second * 1000,
        all[all.size() * 9 / 10] * 1000, all.back() * 1000);
    std::printf("  goal median <= 1 ms: %s\n", median <= 1.0 ? "met" : "not met");

    // A command per task: fewer runs, each forks tens of thousands of times.
    constexpr int kExecRuns = 3;
    const std::vector<std::string> exec = {"--exec", "true", "--jobs", "8"};
    std::vector<double> claimRenames, ackRenames, parallelFloor, ackDrain;
    for (int run = 0; run < kExecRuns; ++run) {
        Fill(in, files);
        Clear(out);
        claimRenames.push_back(RenameFloor(in, out, false));
        Fill(in, files);
        Clear(out);
        ackRenames.push_back(RenameFloor(in, out, true));
        parallelFloor.push_back(ForkWaitFloor(files, 8));
        Fill(in, files);
        Clear(out);
        ackDrain.push_back(WatchDrain(tool, in, out, files, exec));
    }
    const double tasks = static_cast<double>(files);
    const auto perTask = [tasks](double seconds) { return seconds * 1e6 / tasks; };
    std::printf(
        "the acknowledgement on a drain of %ld tasks with --exec true --jobs 8, %d "
        "runs (median per task):\n",
        files, kExecRuns);
    std::printf(
        "  renames in C: a claim into DIR %.2f us; into .running, the attempt, into "
        "DIR %.2f us; the acknowledgement's extra renames %.2f us\n",
        perTask(Median(claimRenames)), perTask(Median(ackRenames)),
        perTask(Median(ackRenames) - Median(claimRenames)));
    std::printf(
        "  taskdrop watch --exec %.1f us (%.0f tasks/s); fork and wait 8 at a time "
        "%.1f us; what watch adds %.1f us\n",
        perTask(Median(ackDrain)), tasks / Median(ackDrain),
        perTask(Median(parallelFloor)),
        perTask(Median(ackDrain) - Median(parallelFloor)));
    Clear(scratch);
    return 0;
}
