// watch's standard output and standard error. Output is written checked,
// so that a reader that went away, a closed descriptor or a full disk is
// seen at once and never ends watch silently; standard error takes whole
// pieces from many threads (the lines of commands running at once).
#pragma once

#include <cstddef>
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

} // namespace taskdrop::tool
