// A task file's name and line end: what the writer forms and every reader
// of a folder recognises. The leaf is "task_", the millisecond count with at
// least 14 digits, and ".dat"; the record line is followed by CR LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taskdrop {

constexpr std::string_view kTaskNamePrefix = "task_";
constexpr std::string_view kTaskNameSuffix = ".dat";
// The count is left-padded with zeros to this many digits, never cut.
constexpr std::size_t kTaskCountDigits = 14;
// What follows the record line in a task file.
constexpr std::string_view kTaskLineEnd = "\r\n";

// Appends the leaf for `count` (not negative) to `out`.
void AppendTaskLeaf(std::string &out, std::int64_t count);
std::string TaskLeaf(std::int64_t count);

// True when `leaf` begins as a task file's name does: a cheap filter for
// folder listings (CountOfTaskLeaf decides).
inline bool HasTaskPrefix(std::string_view leaf) {
    return leaf.substr(0, kTaskNamePrefix.size()) == kTaskNamePrefix;
}

// The count a leaf names: "task_", at least 14 decimal digits that fit in
// 64 bits, ".dat", and nothing else; nothing otherwise.
std::optional<std::int64_t> CountOfTaskLeaf(std::string_view leaf);

// The leaf of a path: what follows its last "/" or "\".
std::string_view LeafOfPath(std::string_view path);

} // namespace taskdrop
