// The task record line: nine fields joined by ";".
#pragma once

#include "real.hpp"
#include "record_schema.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace taskdrop {

class Platform;

// The host's values; texts are zero-terminated, a null pointer is empty.
using TaskFields = RecordFields<const char *>;

// A text or the line could not be converted by the platform; the task's
// content would be lost, so the call must not report success.
class ConversionError : public std::runtime_error {
  public:
    ConversionError() : std::runtime_error("code-page conversion failed") {}
};

// A rendered record line as the pieces that go to the file in order: the
// host's own texts where they pass unchanged (nothing is copied), and the
// bytes rendered here (numbers, separators, converted texts).
class TaskLine {
  public:
    static constexpr std::size_t kMaxPieces = 8;

    TaskLine() = default;
    TaskLine(const TaskLine &) = delete; // the pieces point into the object
    TaskLine &operator=(const TaskLine &) = delete;

    // The pieces, valid while this object lives and the texts are unchanged.
    const std::string_view *pieces() const { return pieces_; }
    std::size_t count() const { return count_; }
    std::size_t size() const;
    std::string str() const;

    // Numbers, separators and the line end: at most kRenderedSize in all.
    void appendRendered(std::string_view bytes);
    void appendHostText(std::string_view bytes);
    void appendConverted(std::string &&bytes);

  private:
    static constexpr std::size_t kRenderedSize = 192;
    void appendPiece(const char *data, std::size_t size);

    char rendered_[kRenderedSize];
    std::size_t renderedUsed_ = 0;
    std::string converted_[3]; // the texts that went through the conversion
    std::size_t convertedUsed_ = 0;
    std::string_view pieces_[kMaxPieces];
    std::size_t count_ = 0;
};

// Renders the record line in the ANSI code page into `out`, followed by
// `lineEnd`. Texts that need no conversion (ASCII everywhere, and whatever
// the platform passes unchanged) are taken as they are; the others go
// through the platform's conversion. Throws std::bad_alloc when memory runs
// out and ConversionError when a conversion fails.
void RenderTaskRecord(Platform &platform, const TaskFields &fields,
                      std::string_view lineEnd, TaskLine &out);

// The record line in the ANSI code page, without a line end, as one string.
std::string FormatTaskRecord(Platform &platform, const TaskFields &fields);

} // namespace taskdrop
