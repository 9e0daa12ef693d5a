#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace testsupport {

#ifdef _WIN32
const char kSeparator[] = "\\";
#else
const char kSeparator[] = "/";
#endif

TempFolder::TempFolder() {
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("taskdrop-test-" + std::to_string(rd()) +
                                           "-" + std::to_string(serial++));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate.string();
            while (path_.size() > 1 && (path_.back() == '/' || path_.back() == '\\'))
                path_.pop_back();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // Read-only files inside must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string TempFolder::operator/(const std::string &leaf) const {
    return path_ + kSeparator + leaf;
}

std::string CaseName(std::string_view text) {
    static const struct {
        char c;
        const char *word;
    } kWords[] = {{'-', "Minus"}, {'+', "Plus"},      {'.', "Point"}, {' ', "Space"},
                  {',', "Comma"}, {';', "Semicolon"}, {'\r', "CR"},   {'\n', "LF"},
                  {'\t', "Tab"},  {'\0', "NUL"}};
    if (text.empty()) return "Empty";
    std::string name;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') ||
            (u >= 'a' && u <= 'z') || c == '_') {
            name += c;
            continue;
        }
        const auto word = std::find_if(std::begin(kWords), std::end(kWords),
                                       [c](const auto &w) { return w.c == c; });
        if (word != std::end(kWords)) {
            name += word->word;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            name += 'X';
            name += kHex[u >> 4];
            name += kHex[u & 15];
        }
    }
    return name;
}

std::string CaseName(double x) {
    const std::string sign = std::signbit(x) ? "Minus" : "";
    if (std::isnan(x)) return sign + "NaN";
    if (std::isinf(x)) return sign + "Inf";
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
    return CaseName(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

std::string TaskLeaf(std::int64_t count) {
    std::string digits = std::to_string(count);
    if (digits.size() < 14) digits.insert(0, 14 - digits.size(), '0');
    return "task_" + digits + ".dat";
}

bool Exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool IsDirectory(const std::string &path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

std::string ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void MakeDirectory(const std::string &path) {
    fs::create_directories(path);
}

void MakeReadOnly(const std::string &path) {
    fs::permissions(
        path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
        fs::perm_options::remove);
}

std::vector<std::string> List(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t RealSteadyMs() {
#if defined(SYS_clock_gettime64)
    // 32-bit Linux: the call with the kernel's 64-bit timespec.
    struct {
        std::int64_t sec;
        long long nsec;
    } now{};
    if (syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, &now) != 0) return SteadyMs();
    return now.sec * 1000 + now.nsec / 1000000;
#elif defined(SYS_clock_gettime)
    static_assert(sizeof(timespec::tv_sec) == sizeof(long), "the kernel's timespec");
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#else
    return SteadyMs();
#endif
}

taskdrop::LocalTime Now() {
    taskdrop::LocalTime t;
    if (!taskdrop::SystemPlatform().localTime(t))
        throw std::runtime_error("cannot read the clock");
    return t;
}

std::string NonAsciiSample() {
#ifdef _WIN32
    switch (GetACP()) {
    case 932: return "\x82\xA0\x93\xFA\x96\x7B\xB1"; // あ日本 and a half-width ｱ
    case 1251: return "\xCF\xF0\xE8\xE2\xE5\xF2\xA8\xB8"; // Привет Ёё
    case 1252: return "caf\xE9 \x80\xA9\xFF";             // café €©ÿ
    default: return "\xA0\xA9";
    }
#else
    return "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"; // café € and an emoji
#endif
}

namespace {
// A file in the folder of the running test program.
std::string BesideThisProgram(const std::string &leaf) {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (fs::path(std::wstring(self, n)).parent_path() / leaf).string();
#else
    return (fs::read_symlink("/proc/self/exe").parent_path() / leaf).string();
#endif
}
} // namespace

std::string LibraryPath() {
#ifdef _WIN32
    return BesideThisProgram("taskdrop.dll");
#else
    return BesideThisProgram("libtaskdrop.so");
#endif
}

std::string ProgramPath(const std::string &name) {
#ifdef _WIN32
    return BesideThisProgram(name + ".exe");
#else
    return BesideThisProgram(name);
#endif
}

} // namespace testsupport

#include "scripted_platform.hpp"

namespace testsupport {

bool ScriptedPlatform::close(taskdrop::FileHandle file) {
    steps.push_back("close");
    ++closes;
    const bool closed = real_.close(file);
    closedAtMs = SteadyMs();
    return closed && !closeFails;
}

} // namespace testsupport
