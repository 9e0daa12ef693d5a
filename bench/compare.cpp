// Each cost of a call next to its floor or peer on this machine, with the
// ratio: scripts/bench.sh builds and runs it. Every row is measured in several
// runs; the table gives each figure's median and, in brackets, its spread
// (the lowest and highest run), and a goal is met or not by the median.
//
//   taskdrop_compare [LIBRARY] [RUNS]  (default: libtaskdrop.so beside it, 5)
#include "example_task.hpp"
#include "record.hpp"
#include "task_file.hpp"
#include "taskdrop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

SaveFileFn save = nullptr;

// Nanoseconds per run of `f`, the best of several rounds of `reps` runs.
double WallNs(long reps, const std::function<void()> &f) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (long i = 0; i < reps; ++i)
            f();
        const double ns =
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
            static_cast<double>(reps);
        best = std::min(best, ns);
    }
    return best;
}

// CPU time (user and system) of this thread, in nanoseconds.
double CpuNs() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3;
}

double CpuPerRun(long reps, const std::function<void()> &f) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        const double start = CpuNs();
        for (long i = 0; i < reps; ++i)
            f();
        best = std::min(best, (CpuNs() - start) / static_cast<double>(reps));
    }
    return best;
}

// A row's goal, tested on the medians: ours, theirs, ratio.
using Goal = bool (*)(double, double, double);

struct Figures {
    std::string what, unit, floor, goal;
    Goal met = nullptr;
    std::vector<double> ours, theirs, ratio;
    std::string note;
};

// The rows in the order they were first measured, with every run's figures.
std::vector<Figures> rows;

void Row(const char *what, double ours, const char *unit, const char *floor,
         double theirs, double ratio, const char *goal, Goal met = nullptr,
         const char *note = "") {
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const Figures &r) { return r.what == what; });
    if (row == rows.end()) {
        rows.push_back(Figures{what, unit, floor, goal, met, {}, {}, {}, ""});
        row = rows.end() - 1;
    }
    row->ours.push_back(ours);
    row->theirs.push_back(theirs);
    row->ratio.push_back(ratio);
    if (*note != '\0') row->note = note;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Three significant digits, but whole numbers from 1000 up (no exponent).
std::string Formatted(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, value >= 1000 ? "%.0f" : format, value);
    return text;
}

// "median unit (lowest–highest)" of one figure over the runs.
std::string Spread(const std::vector<double> &v, const char *format,
                   const std::string &unit) {
    std::string out = Formatted(format, Median(v));
    if (!unit.empty()) out += " " + unit;
    if (v.size() > 1) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        out += " (" + Formatted(format, *lo) + "\u2013" + Formatted(format, *hi) + ")";
    }
    return out;
}

void PrintRows(int runs) {
    std::printf("Median of %d runs, in brackets the lowest and the highest run.\n\n"
                "| what | taskdrop | floor or peer | ratio | goal | by the median |\n"
                "|---|---|---|---|---|---|\n",
                runs);
    for (const Figures &r : rows) {
        const char *verdict = "";
        if (r.met != nullptr)
            verdict = r.met(Median(r.ours), Median(r.theirs), Median(r.ratio))
                          ? "met"
                          : "**not met**";
        std::printf("| %s | %s | %s: %s | %s | %s | %s%s%s |\n", r.what.c_str(),
                    Spread(r.ours, "%.3g", r.unit).c_str(), r.floor.c_str(),
                    Spread(r.theirs, "%.3g", r.unit).c_str(),
                    Spread(r.ratio, "%.2f", "").c_str(), r.goal.c_str(), verdict,
                    r.note.empty() ? "" : " ", r.note.c_str());
    }
}

volatile std::size_t sink;

taskdrop::LocalTime Now() {
    taskdrop::LocalTime t;
    taskdrop::SystemPlatform().localTime(t);
    return t;
}

std::string Leaf(std::int64_t count) {
    char leaf[40];
    std::snprintf(leaf, sizeof leaf, "task_%014lld.dat", static_cast<long long>(count));
    return leaf;
}

struct Folder {
    Folder() {
        path =
            (fs::temp_directory_path() / ("taskdrop-bench-" + std::to_string(getpid()) +
                                          "-" + std::to_string(serial++)))
                .string();
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    void clear() const {
        for (const auto &e : fs::directory_iterator(path))
            fs::remove(e.path());
    }
    std::string path;
    static inline int serial = 0;
};

std::int32_t Example(const char *folder, const char *text = "alpha") {
    const auto f = testsupport::ExampleFields();
    return save(f.field1, text, f.field3, f.field4, f.field5, f.field6, f.field7,
                f.field8, folder, f.field9);
}

void RecordLine() {
    taskdrop::Platform &platform = taskdrop::SystemPlatform();
    const auto f = testsupport::ExampleFields();
    const double ours = WallNs(200000, [&] {
        taskdrop::TaskLine line;
        taskdrop::RenderTaskRecord(platform, f, "\r\n", line);
        sink = line.size();
    });
    const double joined =
        WallNs(200000, [&] { sink = taskdrop::FormatTaskRecord(platform, f).size(); });
    char buf[512];
    const double peer = WallNs(200000, [&] {
        sink = static_cast<std::size_t>(
            std::snprintf(buf, sizeof buf, "%d;%s;%s;%.5f;%.5f;%.5f;%.3f;%d;%s\r\n",
                          f.field1, f.field2, f.field3, f.field4, f.field5, f.field6,
                          f.field7, f.field8, f.field9));
    });
    Row("record line of the example task (pieces the writer writes)", ours, "ns",
        "snprintf of the nine fields", peer, peer / ours, ">= 3x faster",
        [](double, double, double ratio) { return ratio >= 3.0; });
    Row("the same joined into one string", joined, "ns", "snprintf of the nine fields",
        peer, peer / joined, "");
}

void LongTexts() {
    taskdrop::Platform &platform = taskdrop::SystemPlatform();
    for (const std::size_t size :
         {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{16} << 20}) {
        for (const bool utf8 : {false, true}) {
            std::string text(size, 't');
            if (utf8)
                for (std::size_t i = 0; i + 2 < size; i += 64)
                    std::memcpy(&text[i], "\xC3\xA9", 2);
            std::vector<char> copy(size);
            auto f = testsupport::ExampleFields();
            f.field2 = text.c_str();
            const long reps = size > (1 << 20) ? 20 : size > 1024 ? 500 : 200000;
            const double ours = WallNs(reps, [&] {
                taskdrop::TaskLine line;
                taskdrop::RenderTaskRecord(platform, f, "\r\n", line);
                sink = line.size();
            });
            const double peer = WallNs(reps, [&] {
                std::memcpy(copy.data(), text.data(), size);
                sink = static_cast<std::size_t>(copy[size / 2]);
            });
            char what[96];
            std::snprintf(what, sizeof what, "record line with a %zu KiB %s text, GB/s",
                          size >> 10, utf8 ? "UTF-8" : "ASCII");
            Row(what, static_cast<double>(size) / ours, "GB/s", "memcpy",
                static_cast<double>(size) / peer, peer / ours, ">= 0.5 of memcpy",
                [](double, double, double ratio) { return ratio >= 0.5; });
        }
    }
}

// The system calls of a successful call in plain C, without the library.
void PlainCall(const std::string &folder, long n, const std::string &bytes,
               bool pause) {
    char name[512];
    std::snprintf(name, sizeof name, "%s/task_%014ld.dat", folder.c_str(), n);
    struct stat st;
    lstat(name, &st);
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    iovec iov[2] = {{const_cast<char *>(bytes.data()), bytes.size()},
                    {const_cast<char *>("\r\n"), 2}};
    sink = static_cast<std::size_t>(writev(fd, iov, 2));
    close(fd);
    if (pause) {
        timespec ten{0, 10000000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ten, nullptr);
    }
}

void Calls() {
    Folder ours, floor;
    const std::string line =
        "42;alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note";
    long n = 0;
    const double call = CpuPerRun(
        60, [&] { sink = static_cast<std::size_t>(Example(ours.path.c_str())); });
    const double plain = CpuPerRun(60, [&] { PlainCall(floor.path, n++, line, true); });
    Row("successful SaveFile call, CPU time", call / 1e3, "us",
        "plain C: lstat, open, write, close, sleep", plain / 1e3, call / plain, "");

    // 16 MiB of ASCII in Field2.
    const std::string big(16u << 20, 'b');
    std::string bigLine =
        "42;" + big + ";beta;1.50000;0.00000;1.01563;0.063;-2147483648;note";
    const double bigCall = CpuPerRun(8, [&] {
        ours.clear();
        sink = static_cast<std::size_t>(Example(ours.path.c_str(), big.c_str()));
    });
    const double bigPlain = CpuPerRun(8, [&] {
        floor.clear();
        PlainCall(floor.path, n++, bigLine, true);
    });
    Row("call with a 16 MiB ASCII text, CPU time", bigCall / 1e6, "ms",
        "plain C: open, one write, close", bigPlain / 1e6, bigCall / bigPlain,
        "<= 1.2x the floor", [](double, double, double ratio) { return ratio <= 1.2; });
}

void NameTaken() {
    Folder folder;
    // The names of the coming milliseconds are taken: every call gives 1.
    const std::int64_t now = taskdrop::MillisecondCount(Now());
    for (std::int64_t c = now; c < now + 4000; ++c) {
        const std::string p = folder.path + "/" + Leaf(c);
        close(open(p.c_str(), O_WRONLY | O_CREAT, 0666));
    }
    int ones = 0;
    const double call =
        WallNs(2000, [&] { ones += Example(folder.path.c_str()) == 1; });
    const std::string existing = folder.path + "/" + Leaf(now);
    struct stat st;
    const double bare = WallNs(
        2000, [&] { sink = static_cast<std::size_t>(lstat(existing.c_str(), &st)); });
    Row("name-taken call (returns 1)", call, "ns", "bare lstat", bare, call / bare, "",
        nullptr, ones == 10000 ? "" : "(in some run not every call gave 1)");
}

void Pause() {
    Folder folder;
    std::vector<double> ours, bare;
    for (int i = 0; i < 30; ++i) {
        auto start = Clock::now();
        Example(folder.path.c_str());
        ours.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count() -
            10000);
        start = Clock::now();
        timespec ten{0, 10000000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ten, nullptr);
        bare.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count() -
            10000);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(bare.begin(), bare.end());
    Row("pause overshoot past 10 ms (median, whole call)", ours[15], "us",
        "bare monotonic sleep of 10 ms", bare[15], ours[15] / bare[15], "");
}

void PeakMemory() {
    for (const std::size_t mib : {std::size_t{16}, std::size_t{64}}) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            long grown = -1;
            {
                // Removed before _exit, which runs no destructors.
                Folder folder;
                std::string text(mib << 20, 'm');
                rusage before{}, after{};
                getrusage(RUSAGE_SELF, &before);
                Example(folder.path.c_str(), text.c_str());
                getrusage(RUSAGE_SELF, &after);
                grown = (after.ru_maxrss - before.ru_maxrss) * 1024;
            }
            sink = static_cast<std::size_t>(write(pipefd[1], &grown, sizeof grown));
            _exit(0);
        }
        long grown = -1;
        sink = static_cast<std::size_t>(read(pipefd[0], &grown, sizeof grown));
        waitpid(pid, nullptr, 0);
        close(pipefd[0]);
        close(pipefd[1]);
        char what[64];
        std::snprintf(what, sizeof what, "peak memory growth, %zu MiB ASCII text", mib);
        Row(what, static_cast<double>(grown) / (1 << 20), "MiB", "the text",
            static_cast<double>(mib),
            static_cast<double>(grown) / static_cast<double>(mib << 20), "<= n + 1 MiB",
            [](double ours, double text, double) { return ours <= text + 1.0; });
    }
}

// Distinct counts per second that the arithmetic offers one folder.
double NamesPerSecond() {
    taskdrop::LocalTime t = testsupport::At(2026, 6, 15, 12);
    std::int64_t previous = -1, distinct = 0;
    for (int s = 0; s < 60; ++s) {
        for (int ms = 0; ms < 1000; ++ms) {
            t.second = s;
            t.millisecond = ms;
            const std::int64_t c = taskdrop::MillisecondCount(t);
            distinct += c != previous;
            previous = c;
        }
    }
    return static_cast<double>(distinct) / 60.0;
}

// Files written in 1 s, by thread count: one folder, one folder per thread.
std::map<int, std::vector<double>> sharedRates, ownRates;

void Throughput() {
    for (const int threads : {1, 2, 4, 8, 16, 32, 64}) {
        for (int shared = 1; shared >= 0; --shared) {
            std::vector<Folder> folders(shared ? 1 : static_cast<std::size_t>(threads));
            std::atomic<long> written{0};
            const auto end = Clock::now() + std::chrono::seconds(1);
            std::vector<std::thread> pool;
            for (int i = 0; i < threads; ++i) {
                const std::string path = folders[shared ? 0 : i].path;
                pool.emplace_back([&, path] {
                    while (Clock::now() < end)
                        if (Example(path.c_str()) == 0) ++written;
                });
            }
            for (auto &th : pool)
                th.join();
            (shared ? sharedRates : ownRates)[threads].push_back(
                static_cast<double>(written.load()));
        }
    }
}

void PrintThroughput() {
    std::printf(
        "\nFiles per second written (1 s per row, median and spread of the runs); "
        "one folder offers %.0f names per second.\n\n| threads | one folder | one "
        "folder per thread |\n|---|---|---|\n",
        NamesPerSecond());
    for (const auto &[threads, rates] : sharedRates)
        std::printf("| %d | %s | %s |\n", threads, Spread(rates, "%.0f", "").c_str(),
                    Spread(ownRates[threads], "%.0f", "").c_str());
}

} // namespace

int main(int argc, char **argv) {
    const std::string library =
        argc > 1 ? argv[1]
                 : (fs::read_symlink("/proc/self/exe").parent_path() / "libtaskdrop.so")
                       .string();
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
        return 2;
    }
    *reinterpret_cast<void **>(&save) = dlsym(handle, "SaveFile");
    if (save == nullptr) return 2;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    for (int run = 0; run < runs; ++run) {
        std::fprintf(stderr, "run %d of %d\n", run + 1, runs);
        RecordLine();
        LongTexts();
        Calls();
        NameTaken();
        Pause();
        PeakMemory();
        Throughput();
    }
    PrintRows(runs);
    PrintThroughput();
    return 0;
}
