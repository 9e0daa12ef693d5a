// Costs of one call's parts: the record line, the count and name, and a
// whole write without the pause (the pause dominates a real call).
#include "example_task.hpp"
#include "record.hpp"
#include "task_file.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

void RecordLine(benchmark::State &state) {
    const auto fields = testsupport::ExampleFields();
    for (auto _ : state)
        benchmark::DoNotOptimize(FormatTaskRecord(taskdrop::SystemPlatform(), fields));
}
BENCHMARK(RecordLine);

void RecordLineWithLongText(benchmark::State &state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), 't');
    auto fields = testsupport::ExampleFields();
    fields.field2 = text.c_str();
    for (auto _ : state)
        benchmark::DoNotOptimize(FormatTaskRecord(taskdrop::SystemPlatform(), fields));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RecordLineWithLongText)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20);

void Real(benchmark::State &state) {
    double x = 0.1;
    char buf[taskdrop::kRealBufferSize];
    for (auto _ : state) {
        benchmark::DoNotOptimize(taskdrop::FormatReal(x, 5, 1, buf));
        x = x * 1.0001 + 0.37;
    }
}
BENCHMARK(Real);

void CountAndName(benchmark::State &state) {
    taskdrop::LocalTime t;
    taskdrop::SystemPlatform().localTime(t);
    taskdrop::FileName name;
    for (auto _ : state) {
        const auto count = taskdrop::MillisecondCount(t);
        benchmark::DoNotOptimize(
            FormTaskFileName(taskdrop::SystemPlatform(), "/var/tasks", count, name));
    }
}
BENCHMARK(CountAndName);

// The real platform without its pause.
class NoPause : public taskdrop::Platform {
  public:
    bool localTime(taskdrop::LocalTime &out) override { return real.localTime(out); }
    bool decode(std::string_view b, std::u16string &out) override {
        return real.decode(b, out);
    }
    bool encode(std::u16string_view u, std::string &out) override {
        return real.encode(u, out);
    }
    taskdrop::Entry queryEntry(const taskdrop::FileName &n) override {
        return real.queryEntry(n);
    }
    bool folderHoldsFile(const taskdrop::FileName &n) override {
        return real.folderHoldsFile(n);
    }
    bool createExclusive(const taskdrop::FileName &n,
                         taskdrop::FileHandle &h) override {
        return real.createExclusive(n, h);
    }
    bool passesUnchanged(std::string_view b) override {
        return real.passesUnchanged(b);
    }
    bool writeAll(taskdrop::FileHandle h, const std::string_view *p,
                  std::size_t n) override {
        return real.writeAll(h, p, n);
    }
    bool close(taskdrop::FileHandle h) override { return real.close(h); }
    void pause(unsigned) override {}

  private:
    taskdrop::Platform &real = taskdrop::SystemPlatform();
};

void WriteWithoutPause(benchmark::State &state) {
    const auto folder = std::filesystem::temp_directory_path() / "taskdrop-bench";
    std::filesystem::create_directories(folder);
    NoPause platform;
    const auto fields = testsupport::ExampleFields();
    const std::string path = folder.string();
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto &e : std::filesystem::directory_iterator(folder))
            std::filesystem::remove(e.path());
        state.ResumeTiming();
        benchmark::DoNotOptimize(WriteTaskFile(platform, fields, path.c_str()));
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(WriteWithoutPause);

} // namespace

BENCHMARK_MAIN();
