#include "record.hpp"

#include "platform.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

namespace taskdrop {
namespace {

// True when every byte is below 0x80: such text reads the same in every
// ANSI code page and in UTF-8, so it needs no conversion.
bool IsAscii(std::string_view text) {
    // Eight bytes at a time; compilers turn this into vector code.
    const char *p = text.data();
    std::size_t n = text.size();
    std::uint64_t high = 0;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        high |= word;
    }
    for (; n > 0; ++p, --n)
        high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ull) == 0;
}

void AppendText(Platform &platform, TaskLine &line, const char *text) {
    if (text == nullptr) return; // a null text gives an empty field
    // The length and the ASCII check in one pass over memory: each piece is
    // checked while it is still in the cache.
    constexpr std::size_t kPiece = 32 * 1024;
    std::size_t size = 0;
    bool ascii = true;
    for (;;) {
        const std::size_t n = strnlen(text + size, kPiece);
        ascii = ascii && IsAscii(std::string_view(text + size, n));
        size += n;
        if (n < kPiece) break;
    }
    const std::string_view bytes(text, size);
    if (bytes.empty()) return;
    if (ascii || platform.passesUnchanged(bytes)) {
        line.appendHostText(bytes);
        return;
    }
    // Decoded from the code page and encoded back, as the whole line would
    // be: the separators are ASCII, so nothing crosses a field's edge.
    std::u16string units;
    if (!platform.decode(bytes, units)) throw ConversionError();
    std::string converted;
    if (!platform.encode(units, converted)) throw ConversionError();
    line.appendConverted(std::move(converted));
}

// The three kinds of field, rendered into the line.
void AppendField(Platform &, TaskLine &line, const FieldDescription &,
                 std::int32_t value) {
    char digits[11];
    const auto res = std::to_chars(digits, digits + sizeof digits, value);
    line.appendRendered(
        std::string_view(digits, static_cast<std::size_t>(res.ptr - digits)));
}

void AppendField(Platform &, TaskLine &line, const FieldDescription &entry,
                 double value) {
    char real[kRealBufferSize];
    line.appendRendered(std::string_view(
        real, FormatReal(value, entry.decimals, entry.exponentDigits, real)));
}

void AppendField(Platform &platform, TaskLine &line, const FieldDescription &,
                 const char *text) {
    AppendText(platform, line, text);
}

} // namespace

void TaskLine::appendPiece(const char *data, std::size_t size) {
    if (count_ > 0 && pieces_[count_ - 1].data() + pieces_[count_ - 1].size() == data) {
        pieces_[count_ - 1] = std::string_view(pieces_[count_ - 1].data(),
                                               pieces_[count_ - 1].size() + size);
    } else {
        if (count_ == kMaxPieces) throw std::length_error("too many pieces");
        pieces_[count_++] = std::string_view(data, size);
    }
}

void TaskLine::appendRendered(std::string_view bytes) {
    if (bytes.size() > kRenderedSize - renderedUsed_)
        throw std::length_error("rendered bytes overflow");
    char *at = rendered_ + renderedUsed_;
    std::memcpy(at, bytes.data(), bytes.size());
    renderedUsed_ += bytes.size();
    appendPiece(at, bytes.size());
}

void TaskLine::appendHostText(std::string_view bytes) {
    if (count_ == kMaxPieces) throw std::length_error("too many pieces");
    pieces_[count_++] = bytes; // never joined with a neighbour
}

void TaskLine::appendConverted(std::string &&bytes) {
    if (convertedUsed_ == 3) throw std::length_error("too many converted texts");
    std::string &kept = converted_[convertedUsed_++];
    kept = std::move(bytes);
    appendHostText(kept);
}

std::size_t TaskLine::size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count_; ++i)
        total += pieces_[i].size();
    return total;
}

std::string TaskLine::str() const {
    std::string joined;
    joined.reserve(size());
    for (std::size_t i = 0; i < count_; ++i)
        joined.append(pieces_[i]);
    return joined;
}

void RenderTaskRecord(Platform &platform, const TaskFields &fields,
                      std::string_view lineEnd, TaskLine &line) {
    // Numbers and separators: at most 2 * 11 + 4 * 25 + 8 bytes, joined into
    // pieces where they meet.
    ForEachField(fields, [&](const FieldDescription &entry, const auto &value) {
        if (entry.number > 1)
            line.appendRendered(std::string_view(&kFieldSeparator, 1));
        AppendField(platform, line, entry, value);
    });
    if (!lineEnd.empty()) line.appendRendered(lineEnd);
}

std::string FormatTaskRecord(Platform &platform, const TaskFields &fields) {
    TaskLine line;
    RenderTaskRecord(platform, fields, {}, line);
    return line.str();
}

} // namespace taskdrop
