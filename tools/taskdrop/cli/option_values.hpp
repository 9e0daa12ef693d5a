// What the options' values may be, in words: each check names what it
// accepts, so that a refused value is reported as "--interval must be at
// least 1 ms, not '0'" (the option's name is put in front by the parser).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taskdrop::tool {

// A whole number from `min` to `max`, of `unit` ("ms", or "" for a count).
CLI::Validator WholeNumber(std::int64_t min, std::int64_t max, const std::string &unit);

// A number of seconds, decimals (and 1e6) allowed, from 0 (`zero`: 0 itself
// too) to `max`.
CLI::Validator Seconds(double max, bool zero = true);

// A size in bytes, at least 1: digits, or digits followed by k, M or G (KiB,
// MiB, GiB); the value is rewritten as the number of bytes it stands for
// (add it with transform(): check() throws away what a validator rewrites).
CLI::Validator ByteSize();

// Any text but the empty one (an unset variable in a script).
CLI::Validator NotEmpty();

// A folder that is there: "'/x' does not exist", "'/x' is not a folder".
CLI::Validator ExistingFolder();

// Longest of the times given in seconds (--abandon, --reclaim-after, ...):
// 30 days.
constexpr double kMostSeconds = 30 * 86400;
// Longest --warn-age: a backlog's age is the count of its oldest task, which
// may be a name from long ago.
constexpr double kMostWarnAgeSeconds = 1e12;

// The bytes that `text` stands for ("65536", "64k", "64M", "1G"); nothing
// when it is no such size or beyond 64 bits.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

} // namespace taskdrop::tool
