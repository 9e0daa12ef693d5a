// Helpers shared by the tests: temporary folders, file contents, the clock.
#pragma once

#include "platform.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh, empty folder under the system's temporary folder, removed (with
// everything in it) when the object goes away.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    // The folder as an 8-bit path (ASCII), without a trailing separator.
    const std::string &path() const { return path_; }
    // path() + the platform's separator + leaf.
    std::string operator/(const std::string &leaf) const;

  private:
    std::string path_;
};

// The separator the library puts before "task_" on this platform.
extern const char kSeparator[];

// "task_" + count padded to 14 digits + ".dat".
std::string TaskLeaf(std::int64_t count);

bool Exists(const std::string &path);
bool IsDirectory(const std::string &path);
std::string ReadBytes(const std::string &path);
void WriteBytes(const std::string &path, const std::string &bytes);
void MakeDirectory(const std::string &path);
void MakeReadOnly(const std::string &path);
// Names of the entries in a folder, sorted.
std::vector<std::string> List(const std::string &folder);

// Milliseconds on a steady clock, for pause checks.
std::int64_t SteadyMs();
// The same, read from the kernel itself where it can be, past any time shim
// preloaded into the process.
std::int64_t RealSteadyMs();

// The local clock as the library reads it.
taskdrop::LocalTime Now();

// A text whose bytes above 7F are well-formed in the ANSI code page in force.
std::string NonAsciiSample();

// FNV-1a over everything fed to it: one number for a long run of outputs,
// the same on every machine that produces the same bytes.
class Digest {
  public:
    void add(const std::string &bytes) {
        for (const unsigned char c : bytes)
            hash_ = (hash_ ^ c) * 0x100000001B3ull;
        hash_ = (hash_ ^ 0xFF) * 0x100000001B3ull; // a separator
    }
    std::uint64_t value() const { return hash_; }

  private:
    std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

// A table's value spelled as the name of its GoogleTest case, so that each
// case is named for what it is, the same in every build: letters, digits and
// "_" as they are, other characters in words ("-1.5" is "Minus1Point5", a
// zero byte "NUL", an empty text "Empty"); a double by its shortest spelling
// that reads back to it ("-1e-06" is "Minus1eMinus06").
std::string CaseName(std::string_view text);
std::string CaseName(double x);

// The library built beside the test programs, and another program there
// by its base name.
std::string LibraryPath();
std::string ProgramPath(const std::string &name);

} // namespace testsupport
