// A separate host process for the tests: loads the library and either
// hammers one folder from many threads, or writes one huge task.
//
//   probe_host contend LIBRARY FOLDER PROCESS THREADS CALLS LOG [RETRY_MS]
//     Every call carries the id PROCESS*1000000 + THREAD*(1000000/THREADS)
//     + N in Field1 and Field2 (N below 1000000/THREADS: a thread ends when
//     its ids do, which for names taken, answered in microseconds, can be
//     early); each call goes to LOG as one "id result start duration"
//     line: when it began (wall clock, milliseconds since 1970, comparable
//     across processes and machines of one clock) and how long it took in
//     milliseconds.
//     CALLS is a number of calls per thread, or "Ns" for calls during N
//     seconds. With RETRY_MS after LOG, a thread whose call found the name
//     taken (1) waits that long before it calls again, as a host that backs
//     off would.
//   probe_host storm LIBRARY FOLDER PROCESS THREADS CALLS LOG
//     As contend, with texts that hold ";" and CR LF: Field3 has a random
//     length (up to 16 MiB for the first file of every fourth thread, up
//     to 300 bytes for the others): "ab;\r\ncd" cut to the length, then
//     "ab\r\ncd"[(id + i) % 6] for byte i (one ";", so that a line has two
//     readings, not sixteen of up to 16 MiB each); Field9 is "n;\r\n" and
//     the id. Each thread calls until CALLS of its calls wrote a file
//     (a taken name gives 1: the next call has the next id). LOG lines are
//     "id result length".
//   probe_host one LIBRARY FOLDER ID
//     One call with the id; the exit code is its result.
//   probe_host consume FOLDER SECONDS LOG
//     A consumer: for SECONDS, takes every task file that is complete (ends
//     in CR LF), appends its content to LOG and deletes it. On Windows the
//     file stays open while it is deleted, so its name is "delete pending"
//     for a moment, as with consumers that read and delete in one go.
//   probe_host big LIBRARY FOLDER MEGABYTES OUT
//     One call with a text of that size; writes "R G" to OUT, where R is the
//     result and G the growth of the peak resident memory in bytes (-1 if
//     unknown).
//   probe_host crlf LIBRARY FOLDER MEGABYTES ID OUT
//     One call with the id ID (one digit) whose Field9 is CR LF pairs of that
//     size (less 4 bytes), Field2 such that Field9 begins at an even offset: the
//     file cut after any of its LFs reads as a whole record with a shorter
//     Field9. Writes "R B E" to OUT: the result, and when the call began and
//     ended (wall clock, milliseconds since 1970).
#include "host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace {

long long PeakResidentBytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    return static_cast<long long>(counters.PeakWorkingSetSize);
#else
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    return static_cast<long long>(usage.ru_maxrss) * 1024;
#endif
}

int Contend(SaveFileFn save, const char *folder, int process, int threads,
            const std::string &calls, const char *logPath, long retryMs) {
    const bool timed = !calls.empty() && calls.back() == 's';
    const long limit = std::atol(calls.c_str());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    struct Call {
        long id;
        int result;
        long long start, duration;
    };
    std::vector<std::vector<Call>> results(threads);
    std::vector<std::thread> workers;
    const long ids = 1000000L / std::max(threads, 1);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (long n = 0; n < ids && (timed ? std::chrono::steady_clock::now() < end
                                               : n < limit);
                 ++n) {
                const long id = process * 1000000L + t * ids + n;
                const std::string text = std::to_string(id);
                const auto began = std::chrono::steady_clock::now();
                const long long start =
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
                const std::int32_t r = save(static_cast<std::int32_t>(id), text.c_str(),
                                            "x", 0.5, -0.5, 0, 0, process, folder, "y");
                const long long took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
                results[t].push_back({id, r, start, took});
                if (r == 1 && retryMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(retryMs));
            }
        });
    }
    for (auto &w : workers)
        w.join();
    FILE *log = std::fopen(logPath, "w");
    if (log == nullptr) return 3;
    for (const auto &list : results)
        for (const auto &c : list)
            std::fprintf(log, "%ld %d %lld %lld\n", c.id, c.result, c.start,
                         c.duration);
    return std::fclose(log) == 0 ? 0 : 3;
}

// The storm's texts, rebuilt by the checks from the id and the length.
std::string StormText(long id, std::size_t length) {
    static const char head[] = "ab;\r\ncd";
    static const char rest[] = "ab\r\ncd";
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; ++i)
        text[i] = i < 7 ? head[i] : rest[(static_cast<std::size_t>(id) + i) % 6];
    return text;
}

int Storm(SaveFileFn save, const char *folder, int process, int threads, long calls,
          const char *logPath) {
    constexpr int kBigEvery = 4;
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(process * 1000 + t));
            for (long n = 0, written = 0; written < calls && n < 10000; ++n) {
                const long id = process * 1000000L + t * 10000L + n;
                const std::size_t length = (written == 0 && t % kBigEvery == 0)
                                               ? random() % (16u << 20)
                                               : random() % 301;
                const std::string text = StormText(id, length);
                const std::string note = "n;\r\n" + std::to_string(id);
                const std::string field2 = std::to_string(id);
                const std::int32_t r =
                    save(static_cast<std::int32_t>(id), field2.c_str(), text.c_str(),
                         0.5, -1e300, 1e18, -0.0625, process, folder, note.c_str());
                results[t].push_back(std::to_string(id) + " " + std::to_string(r) +
                                     " " + std::to_string(length));
                written += r == 0;
            }
        });
    }
    for (auto &w : workers)
        w.join();
    FILE *log = std::fopen(logPath, "w");
    if (log == nullptr) return 3;
    for (const auto &list : results)
        for (const auto &line : list)
            std::fprintf(log, "%s\n", line.c_str());
    return std::fclose(log) == 0 ? 0 : 3;
}

// Takes the complete task files in the folder once; false when none was
// there.
bool ConsumeOnce(const std::string &folder, FILE *log) {
    bool any = false;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("task_", 0) != 0) continue;
        const std::string path = entry.path().string();
#ifdef _WIN32
        const std::wstring wide = entry.path().wstring();
        const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue; // still open for writing
        std::string content;
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
            content.append(buf, got);
        const bool complete = content.size() >= 2 && content.back() == '\n';
        if (complete && DeleteFileW(wide.c_str())) {
            Sleep(1); // the name stays "delete pending" until the handle closes
            std::fwrite(content.data(), 1, content.size(), log);
            any = true;
        }
        CloseHandle(h);
#else
        std::ifstream in(path, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        if (content.size() >= 2 && content.back() == '\n' &&
            std::remove(path.c_str()) == 0) {
            std::fwrite(content.data(), 1, content.size(), log);
            any = true;
        }
#endif
    }
    return any;
}

int Consume(const std::string &folder, long seconds, const char *logPath) {
    FILE *log = std::fopen(logPath, "wb");
    if (log == nullptr) return 3;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!ConsumeOnce(folder, log))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::fclose(log) == 0 ? 0 : 3;
}

int Big(SaveFileFn save, const char *folder, long megabytes, const char *outPath) {
    std::string text(static_cast<std::size_t>(megabytes) << 20, 'b');
    for (std::size_t i = 0; i < text.size(); i += 4096)
        text[i] = ';';
    const long long before = PeakResidentBytes();
    const std::int32_t r = save(0, text.c_str(), "", 0, 0, 0, 0, 0, folder, "");
    const long long after = PeakResidentBytes();
    FILE *out = std::fopen(outPath, "w");
    if (out == nullptr) return 3;
    std::fprintf(out, "%d %lld\n", static_cast<int>(r),
                 before < 0 || after < 0 ? -1 : after - before);
    return std::fclose(out) == 0 ? 0 : 3;
}

long long WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int Crlf(SaveFileFn save, const char *folder, long megabytes, int id,
         const char *outPath) {
    // "7;" Field2 ";x;0.50000;-0.50000;0.00000;0.000;0;" is 36 bytes with a
    // Field2 of two: Field9 then begins at an even offset.
    std::string field9(static_cast<std::size_t>(megabytes) << 20, '\r');
    field9.resize(field9.size() - 4);
    for (std::size_t i = 1; i < field9.size(); i += 2)
        field9[i] = '\n';
    const long long began = WallMs();
    const std::int32_t r =
        save(id % 10, "ab", "x", 0.5, -0.5, 0, 0, 0, folder, field9.c_str());
    const long long ended = WallMs();
    FILE *out = std::fopen(outPath, "w");
    if (out == nullptr) return 3;
    std::fprintf(out, "%d %lld %lld\n", static_cast<int>(r), began, ended);
    return std::fclose(out) == 0 ? 0 : 3;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "contend" && argc != 8 && argc != 9) ||
        (mode == "storm" && argc != 8) || (mode == "big" && argc != 6) ||
        (mode == "crlf" && argc != 7) || (mode == "one" && argc != 5) ||
        (mode == "consume" && argc != 5) ||
        (mode != "contend" && mode != "storm" && mode != "big" && mode != "crlf" &&
         mode != "one" && mode != "consume")) {
        std::fprintf(stderr,
                     "usage: probe_host contend|storm|big|crlf|one LIBRARY FOLDER ...\n"
                     "       probe_host consume FOLDER SECONDS LOG\n");
        return 2;
    }
    if (mode == "consume") return Consume(argv[2], std::atol(argv[3]), argv[4]);
    testsupport::LoadedLibrary lib(argv[2]);
    const SaveFileFn save = lib.saveFile();
    if (save == nullptr) {
        std::fprintf(stderr, "cannot load SaveFile from %s\n", argv[2]);
        return 2;
    }
    if (mode == "contend")
        return Contend(save, argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6],
                       argv[7], argc == 9 ? std::atol(argv[8]) : 0);
    if (mode == "storm")
        return Storm(save, argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                     std::atol(argv[6]), argv[7]);
    if (mode == "one") {
        const std::int32_t id = std::atoi(argv[4]);
        return save(id, argv[4], "x", 0.5, -0.5, 0, 0, 0, argv[3], "y");
    }
    if (mode == "crlf")
        return Crlf(save, argv[3], std::atol(argv[4]), std::atoi(argv[5]), argv[6]);
    return Big(save, argv[3], std::atol(argv[4]), argv[5]);
}
