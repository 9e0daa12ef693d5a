// The standard streams: output written checked, so that a reader that went
// away, a closed descriptor or a full disk is seen at once and never ends
// watch silently; standard error in whole pieces from many threads (the
// lines of commands running at once); standard input read whole as bytes
// (`read -`); and whether a stream is a terminal (the progress line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace taskdrop::tool {

// Makes every failure of standard output an error that a write returns:
// on POSIX, SIGPIPE is ignored, so that a pipe nobody reads any more gives
// EPIPE instead of ending the process, and a closed standard descriptor is
// held by one that refuses writing. Called before anything else is opened.
void PrepareOutput();

// Writes `data` to standard output: all of it, or up to the write that
// failed. `written` tells how many bytes of `data` went out; false, with
// `error`, when a write failed.
bool WriteOutput(std::string_view data, std::size_t &written, std::string &error);

// Writes `text` to standard error in one piece, so that what several threads
// write does not mix within it. A failure is ignored: there is no other place
// to tell of it.
void WriteError(std::string_view text);

// Reads standard input to its end, unchanged (no line-end translation).
// Keeps at most `maxSize` bytes in `content`; `size` is the whole length.
// False with `error` when reading fails.
bool ReadStandardInput(std::int64_t maxSize, std::string &content, std::int64_t &size,
                       std::string &error);

// True when `stream` (standard output or error) is a terminal (a console on
// Windows).
bool IsTerminal(std::FILE *stream);

} // namespace taskdrop::tool
