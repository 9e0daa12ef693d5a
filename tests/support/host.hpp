// What a foreign host does: load the library at run time, bind SaveFile,
// and look at its floating-point control state.
#pragma once

#include "taskdrop.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class LoadedLibrary {
  public:
    explicit LoadedLibrary(const std::string &path);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    bool loaded() const { return handle_ != nullptr; }
    void *symbol(const char *name) const;
    // By export ordinal where the platform has ordinals, else null.
    void *ordinal(unsigned n) const;
    SaveFileFn saveFile() const;
    // Unloads now; true when the library is no longer mapped afterwards.
    bool unload();

  private:
    std::string path_;
    void *handle_ = nullptr;
};

// Starts programs (each an argument list) at once, waits for all of them
// and returns their exit codes (-1 when one could not be started).
std::vector<int> RunTogether(const std::vector<std::vector<std::string>> &programs);

// Open file descriptors or handles of this process.
long OpenHandleCount();

// The thread's floating-point control and status state, as raw registers
// where the processor has them.
struct FloatState {
    int rounding = 0;
    int flags = 0;
    unsigned x87 = 0;
    unsigned mxcsr = 0;
    unsigned long control = 0; // FPCR on aarch64
    bool operator==(const FloatState &o) const {
        return rounding == o.rounding && flags == o.flags && x87 == o.x87 &&
               mxcsr == o.mxcsr && control == o.control;
    }
};
FloatState CaptureFloatState();
// Rounding toward zero, 64-bit x87 precision, traps on invalid, zero divide
// and overflow (x86; the FPCR enables on aarch64): a hostile host.
void SetHostileFloatState();
void RestoreFloatState(const FloatState &s);

} // namespace testsupport
