// A separate host process for the tests: loads the library and either
// hammers one folder from many threads, or writes one huge task.
//
//   probe_host contend LIBRARY FOLDER PROCESS THREADS CALLS LOG
//     Every call carries the id PROCESS*1000000 + THREAD*10000 + N in Field1
//     and Field2; each call's id and result go to LOG, one "id result" line.
//   probe_host big LIBRARY FOLDER MEGABYTES OUT
//     One call with a text of that size; writes "R G" to OUT, where R is the
//     result and G the growth of the peak resident memory in bytes (-1 if
//     unknown).
#include "host.hpp"

#include <cstdio>
#include <cstdlib>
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

int Contend(SaveFileFn save, const char *folder, int process, int threads, int calls,
            const char *logPath) {
    std::vector<std::vector<std::pair<long, int>>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int n = 0; n < calls; ++n) {
                const long id = process * 1000000L + t * 10000L + n;
                const std::string text = std::to_string(id);
                const std::int32_t r = save(static_cast<std::int32_t>(id), text.c_str(),
                                            "x", 0.5, -0.5, 0, 0, process, folder, "y");
                results[t].emplace_back(id, r);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    FILE *log = std::fopen(logPath, "w");
    if (log == nullptr) return 3;
    for (const auto &list : results)
        for (const auto &[id, r] : list)
            std::fprintf(log, "%ld %d\n", id, r);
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

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "contend" && argc != 8) || (mode == "big" && argc != 6) ||
        (mode != "contend" && mode != "big")) {
        std::fprintf(stderr, "usage: probe_host contend|big LIBRARY FOLDER ...\n");
        return 2;
    }
    testsupport::LoadedLibrary lib(argv[2]);
    const SaveFileFn save = lib.saveFile();
    if (save == nullptr) {
        std::fprintf(stderr, "cannot load SaveFile from %s\n", argv[2]);
        return 2;
    }
    if (mode == "contend")
        return Contend(save, argv[3], std::atoi(argv[4]), std::atoi(argv[5]),
                       std::atoi(argv[6]), argv[7]);
    return Big(save, argv[3], std::atol(argv[4]), argv[5]);
}
