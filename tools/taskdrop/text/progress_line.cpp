#include "text/progress_line.hpp"

#include "text/duration.hpp"

#include <algorithm>
#include <utility>

namespace taskdrop::tool {

ProgressLine::ProgressLine(std::FILE *out, std::string label, bool enabled,
                           std::int64_t startMs)
    : out_(out), label_(std::move(label)), enabled_(enabled), startMs_(startMs) {}

std::string ProgressLine::Text(const std::string &label, std::uint64_t done,
                               std::uint64_t total, std::int64_t elapsedMs) {
    std::string text =
        label + ": " + std::to_string(done) + " of " + std::to_string(total);
    if (elapsedMs <= 0 || done == 0) return text;
    const double rate =
        static_cast<double>(done) * 1000 / static_cast<double>(elapsedMs);
    text += ", " + std::to_string(static_cast<std::uint64_t>(rate + 0.5)) + "/s";
    if (total > done)
        text += ", " +
                DurationText(static_cast<std::int64_t>(
                    static_cast<double>(total - done) * 1000 / rate)) +
                " left";
    return text;
}

std::int64_t ProgressLine::update(std::uint64_t done, std::uint64_t total,
                                  std::int64_t nowMs) {
    const std::int64_t due =
        std::max(startMs_ + kFirstAfterMs, drawnMs_ == 0 ? 0 : drawnMs_ + kEveryMs);
    if (!enabled_ || nowMs < due) return due;
    const std::string text = Text(label_, done, total, nowMs - startMs_);
    // Over the last drawing: back to the start, and spaces over what the
    // shorter line leaves (no terminal codes, so that every console does it).
    std::string line = "\r" + text;
    if (text.size() < width_) line.append(width_ - text.size(), ' ');
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    width_ = std::max(width_, text.size());
    drawnMs_ = nowMs;
    return nowMs + kEveryMs;
}

void ProgressLine::erase() {
    if (width_ == 0) return;
    const std::string blank = "\r" + std::string(width_, ' ') + "\r";
    std::fwrite(blank.data(), 1, blank.size(), out_);
    std::fflush(out_);
    width_ = 0;
}

} // namespace taskdrop::tool
