#include "host.hpp"

#include <cfenv>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
#endif

namespace testsupport {

#ifdef _WIN32
LoadedLibrary::LoadedLibrary(const std::string &path)
    : path_(path), handle_(LoadLibraryA(path.c_str())) {}
LoadedLibrary::~LoadedLibrary() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}
void *LoadedLibrary::symbol(const char *name) const {
    return reinterpret_cast<void *>(
        GetProcAddress(static_cast<HMODULE>(handle_), name));
}
void *LoadedLibrary::ordinal(unsigned n) const {
    return reinterpret_cast<void *>(
        GetProcAddress(static_cast<HMODULE>(handle_), MAKEINTRESOURCEA(n)));
}
bool LoadedLibrary::unload() {
    FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
    const std::string leaf = std::filesystem::path(path_).filename().string();
    return GetModuleHandleA(leaf.c_str()) == nullptr;
}
std::vector<int> RunTogether(const std::vector<std::vector<std::string>> &programs) {
    std::vector<PROCESS_INFORMATION> started;
    std::vector<int> codes(programs.size(), -1);
    for (const auto &args : programs) {
        std::string line;
        for (const auto &a : args)
            line += (line.empty() ? "\"" : " \"") + a + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &si, &pi))
            pi.hProcess = nullptr;
        started.push_back(pi);
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (started[i].hProcess == nullptr) continue;
        WaitForSingleObject(started[i].hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(started[i].hProcess, &code);
        codes[i] = static_cast<int>(code);
        CloseHandle(started[i].hProcess);
        CloseHandle(started[i].hThread);
    }
    return codes;
}

long OpenHandleCount() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return static_cast<long>(count);
}
#else
LoadedLibrary::LoadedLibrary(const std::string &path)
    : path_(path), handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
LoadedLibrary::~LoadedLibrary() {
    if (handle_) dlclose(handle_);
}
void *LoadedLibrary::symbol(const char *name) const {
    return dlsym(handle_, name);
}
void *LoadedLibrary::ordinal(unsigned) const {
    return nullptr;
}
bool LoadedLibrary::unload() {
    dlclose(handle_);
    handle_ = nullptr;
    void *again = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (again) dlclose(again);
    return again == nullptr;
}
std::vector<int> RunTogether(const std::vector<std::vector<std::string>> &programs) {
    // Under an emulator (qemu-user for a foreign processor) the programs are
    // started through it: TASKDROP_EMULATOR holds its words.
    std::vector<std::string> emulator;
    if (const char *e = std::getenv("TASKDROP_EMULATOR")) {
        std::istringstream words(e);
        for (std::string w; words >> w;)
            emulator.push_back(w);
    }
    std::vector<pid_t> started;
    std::vector<int> codes(programs.size(), -1);
    for (const auto &program : programs) {
        std::vector<std::string> args = emulator;
        args.insert(args.end(), program.begin(), program.end());
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
        started.push_back(pid);
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
        int status = 0;
        if (started[i] > 0 && waitpid(started[i], &status, 0) == started[i] &&
            WIFEXITED(status))
            codes[i] = WEXITSTATUS(status);
    }
    return codes;
}

long OpenHandleCount() {
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}
#endif

SaveFileFn LoadedLibrary::saveFile() const {
    return reinterpret_cast<SaveFileFn>(symbol("SaveFile"));
}

#if defined(__i386__) || defined(__x86_64__)
namespace {
unsigned readX87() {
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}
unsigned readMxcsr() {
    unsigned v;
    __asm__ volatile("stmxcsr %0" : "=m"(v));
    return v;
}
void writeX87(unsigned v) {
    unsigned short cw = static_cast<unsigned short>(v);
    __asm__ volatile("fnclex\n\tfldcw %0" : : "m"(cw));
}
void writeMxcsr(unsigned v) {
    __asm__ volatile("ldmxcsr %0" : : "m"(v));
}
} // namespace

FloatState CaptureFloatState() {
    FloatState s;
    s.x87 = readX87();
    s.mxcsr = readMxcsr();
    s.rounding = std::fegetround();
    s.flags = std::fetestexcept(FE_ALL_EXCEPT);
    return s;
}
void SetHostileFloatState() {
    // x87: 64-bit precision (PC=3), toward zero (RC=3), only denormal,
    // underflow and precision masked. SSE: toward zero, same masks.
    writeX87(0x0F00 | 0x02 | 0x10 | 0x20);
    writeMxcsr(0x6000 | 0x0100 | 0x0800 | 0x1000);
}
void RestoreFloatState(const FloatState &s) {
    writeX87(s.x87);
    writeMxcsr(s.mxcsr);
}
#elif defined(__aarch64__)
// The rounding mode and the trap enables live in FPCR.
namespace {
unsigned long readFpcr() {
    unsigned long v;
    __asm__ volatile("mrs %0, fpcr" : "=r"(v));
    return v;
}
void writeFpcr(unsigned long v) {
    __asm__ volatile("msr fpcr, %0" : : "r"(v));
}
} // namespace

FloatState CaptureFloatState() {
    FloatState s;
    s.control = readFpcr();
    s.rounding = std::fegetround();
    s.flags = std::fetestexcept(FE_ALL_EXCEPT);
    return s;
}
void SetHostileFloatState() {
    // Toward zero (RMode 3), traps on invalid, zero divide and overflow
    // where the processor has them (elsewhere the enables read as zero).
    writeFpcr((readFpcr() & ~(3ul << 22)) | (3ul << 22) | 0x700);
}
void RestoreFloatState(const FloatState &s) {
    writeFpcr(s.control);
    std::feclearexcept(FE_ALL_EXCEPT);
}
#else
FloatState CaptureFloatState() {
    FloatState s;
    s.rounding = std::fegetround();
    s.flags = std::fetestexcept(FE_ALL_EXCEPT);
    return s;
}
void SetHostileFloatState() {
    std::fesetround(FE_TOWARDZERO);
}
void RestoreFloatState(const FloatState &s) {
    std::fesetround(s.rounding);
    std::feclearexcept(FE_ALL_EXCEPT);
}
#endif

} // namespace testsupport
