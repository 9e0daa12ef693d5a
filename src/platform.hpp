// The narrow seam between the portable core and the operating system.
// One implementation per platform; tests may wrap it to inject failures.
// Unlike the command's FolderSystem, made by each command with its options,
// it is one object for the whole process: the library keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace taskdrop {

// Local wall-clock reading, time zone and daylight-saving rules applied.
struct LocalTime {
    int year = 0;
    int month = 0; // 1..12
    int day = 0;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// A task file name as formed by the core: the 8-bit bytes (with "\" before
// "task") and the same name decoded from the ANSI code page.
struct FileName {
    std::string bytes;
    std::u16string units;
};

// Outcome of querying one entry by name.
enum class Entry {
    Missing,      // no entry, a folder on the path is missing, or invalid name
    Directory,    // a directory has the name
    NotDirectory, // a file of any kind has the name
    Unknown       // the query failed for another reason (access refused, ...)
};

using FileHandle = std::intptr_t;

class Platform {
  public:
    virtual ~Platform() = default;

    // Reads the local clock once; false when it cannot be read.
    virtual bool localTime(LocalTime &out) = 0;

    // Appends `bytes` decoded from the ANSI code page to `out`; false when
    // the conversion fails (then `out` is left as it was).
    virtual bool decode(std::string_view bytes, std::u16string &out) = 0;
    // Replaces `out` with `units` encoded into the ANSI code page; false when
    // the conversion fails.
    virtual bool encode(std::u16string_view units, std::string &out) = 0;
    // True when `bytes` (not all ASCII) would come back unchanged from decode
    // and encode, so that the record may take them as they are.
    virtual bool passesUnchanged(std::string_view bytes) = 0;

    virtual Entry queryEntry(const FileName &name) = 0;
    // Searches the name's folder for the name; true when a non-directory
    // entry of exactly that name is found.
    virtual bool folderHoldsFile(const FileName &name) = 0;
    // Creates a new, empty file for writing, failing when any entry has the
    // name; true when `out` holds the open file. Why it failed is not
    // reported: file systems disagree on the error of a lost race (a network
    // share may say "access refused"), so the caller tests the name again.
    virtual bool createExclusive(const FileName &name, FileHandle &out) = 0;
    // Writes the pieces in order, every byte, with one write where the
    // system allows, continuing after partial writes; false on failure.
    virtual bool writeAll(FileHandle file, const std::string_view *pieces,
                          std::size_t count) = 0;
    virtual bool close(FileHandle file) = 0;
    // Blocks the calling thread for at least `ms` milliseconds of steady time,
    // whatever a single sleep reports.
    virtual void pause(unsigned ms) = 0;
};

// The platform the library runs on.
Platform &SystemPlatform();

// Runs a scope under the default floating-point environment (round to
// nearest, double precision, every exception masked) and gives the caller's
// environment back, flags included, when the scope ends.
class FloatDefaults {
  public:
    FloatDefaults() noexcept;
    ~FloatDefaults();
    FloatDefaults(const FloatDefaults &) = delete;
    FloatDefaults &operator=(const FloatDefaults &) = delete;

  private:
    alignas(16) unsigned char saved_[64];
};

} // namespace taskdrop
