// A progress line on a terminal's standard error, for a long drain
// (`watch --once`) or a `read` of many files: done of total, the rate and
// the time left, drawn over itself at most a few times a second, only once
// the work has lasted a moment, and erased at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace taskdrop::tool {

class ProgressLine {
  public:
    // Draws on `out` (standard error) only when `enabled`; `label` begins
    // the line ("taskdrop watch"). `startMs` is when the work began.
    ProgressLine(std::FILE *out, std::string label, bool enabled, std::int64_t startMs);
    ~ProgressLine() { erase(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // Redraws when the last drawing is old enough (and the work has lasted
    // long enough to be worth a line); the steady time at which a redraw
    // would next be due.
    std::int64_t update(std::uint64_t done, std::uint64_t total, std::int64_t nowMs);
    // Takes the line away (before other output to the terminal, and at the
    // end); an update draws it again once a redraw is due.
    void erase();

    // The line for `done` of `total` after `elapsedMs` (for the tests).
    static std::string Text(const std::string &label, std::uint64_t done,
                            std::uint64_t total, std::int64_t elapsedMs);

    static constexpr std::int64_t kFirstAfterMs = 500;
    static constexpr std::int64_t kEveryMs = 250;

  private:
    std::FILE *out_;
    std::string label_;
    bool enabled_;
    std::int64_t startMs_;
    std::int64_t drawnMs_ = 0;
    std::size_t width_ = 0; // of the line on the terminal; 0: none
};

} // namespace taskdrop::tool
