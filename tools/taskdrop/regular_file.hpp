// Reads a task file only when it is a regular file of bounded size: a
// symbolic link is never followed, and a FIFO or device is never opened in
// a way that could block or act on it.
#pragma once

#include <cstdint>
#include <string>

namespace taskdrop::tool {

// Large enough for a line with three texts of 16 MiB each and more.
constexpr std::uint64_t kDefaultMaxSize = 64ull << 20;

struct FileContent {
    std::string content;
    // Empty when read; else "symbolic link", "not a regular file",
    // "larger than --max-size (N bytes)", or why it could not be opened or read.
    std::string problem;
};

FileContent ReadRegularFile(const std::string &path, std::uint64_t maxSize);

} // namespace taskdrop::tool
