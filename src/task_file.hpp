// The task file writer: one call, one new file named from the local clock.
#pragma once

#include "platform.hpp"
#include "record.hpp"

#include <cstdint>
#include <string_view>

namespace taskdrop {

enum Result : std::int32_t { kWritten = 0, kNameTaken = 1, kFailed = 2 };

// Longest task file name, in UTF-16 units of the decoded name.
constexpr std::size_t kMaxNameUnits = 259;

// Milliseconds between the reading and 2007-01-01 00:00:00.000, computed in
// doubles from the day number and day fraction (so it may be one less than
// the exact distance). Returns -1 for a year outside 1..9999.
std::int64_t MillisecondCount(const LocalTime &t);

// Forms Folder + "\task_" + count (at least 14 digits) + ".dat" and decodes
// it. False when the name cannot be decoded or is longer than the limit.
bool FormTaskFileName(Platform &platform, std::string_view folder, std::int64_t count,
                      FileName &out);

// Writes one task file; returns kWritten, kNameTaken or kFailed, nothing else.
std::int32_t WriteTaskFile(Platform &platform, const TaskFields &fields,
                           const char *folder) noexcept;

} // namespace taskdrop
