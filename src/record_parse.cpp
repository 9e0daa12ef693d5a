#include "record_parse.hpp"

#include "real.hpp"
#include "task_name.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace taskdrop {
namespace {

// The layout the reading below relies on: an integer (which holds no
// separator) first, two texts, a run of numbers (which hold none either),
// and a text that runs to the end of the line. So a reading is a choice of
// the separator that ends Field3 and of one between Field2 and Field3.
constexpr std::size_t kFieldCount = kRecordFields.size();
constexpr std::size_t kFirstNumber = 3; // the index of Field4
constexpr std::size_t kNumberCount = kFieldCount - 1 - kFirstNumber;

constexpr bool HasReadableLayout() {
    if (kRecordFields[0].kind != FieldKind::Integer) return false;
    for (std::size_t i = 1; i < kFieldCount; ++i) {
        const bool text = i < kFirstNumber || i == kFieldCount - 1;
        if ((kRecordFields[i].kind == FieldKind::Text) != text) return false;
    }
    return true;
}
static_assert(
    HasReadableLayout(),
    "Field1 a number, Field2 and Field3 texts, numbers up to the last, a text");
static_assert(kNumberCount < 32, "what a gap reads as is a bit per number field");

// An integer field exactly as the record writes it: "-" for a negative
// value, no "+", no leading zeros, no "-0", within 32 bits.
bool ParseInt32(std::string_view text, std::int32_t &value) {
    if (text.empty() || text.size() > 11) return false;
    const std::size_t digits = text[0] == '-' ? 1 : 0;
    if (digits == text.size()) return false;
    if (text[digits] == '0' && (text.size() > digits + 1 || digits == 1)) return false;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// A field's text read as the table says the field is written: true when
// the renderer gives exactly `text` for the value read.
bool ReadField(const FieldDescription &, std::string_view text, std::int32_t &value) {
    return ParseInt32(text, value);
}
bool ReadField(const FieldDescription &entry, std::string_view text, double &value) {
    return ParseReal(text, entry.decimals, entry.exponentDigits, value);
}
bool ReadField(const FieldDescription &, std::string_view text, std::string &value) {
    value.assign(text);
    return true;
}

bool ReadsAsNumber(const FieldDescription &entry, std::string_view text) {
    if (entry.kind == FieldKind::Integer) {
        std::int32_t value;
        return ParseInt32(text, value);
    }
    double value;
    return ParseReal(text, entry.decimals, entry.exponentDigits, value);
}

// Why a line has no reading: the field that breaks the grammar.
std::string FieldError(const FieldDescription &entry) {
    return std::string(entry.name) +
           (entry.kind == FieldKind::Integer
                ? " is not a 32-bit integer"
                : " is not a real with " + std::to_string(entry.decimals) +
                      " decimals");
}

// For each number field, the first number field written alike: such fields
// read alike.
constexpr std::array<std::size_t, kNumberCount> kFirstAlike = [] {
    std::array<std::size_t, kNumberCount> first{};
    for (std::size_t n = 0; n < kNumberCount; ++n) {
        first[n] = n;
        for (std::size_t m = n; m-- > 0;)
            if (WrittenAlike(kRecordFields[kFirstNumber + m],
                             kRecordFields[kFirstNumber + n]))
                first[n] = m;
    }
    return first;
}();

// Which number fields the text between two separators reads as: bit n for
// the n-th number field (Field4 is bit 0).
unsigned NumberFieldsReadingAs(std::string_view gap) {
    // No rendered number is longer than a real buffer; most gaps inside
    // texts are rejected here or on their first character.
    if (gap.empty() || gap.size() >= kRealBufferSize) return 0;
    unsigned fits = 0;
    for (std::size_t n = 0; n < kNumberCount; ++n) {
        const bool reads = kFirstAlike[n] < n
                               ? (fits >> kFirstAlike[n] & 1u) != 0
                               : ReadsAsNumber(kRecordFields[kFirstNumber + n], gap);
        if (reads) fits |= 1u << n;
    }
    return fits;
}

// A reading as the line's separators that end Field1 to Field8.
using Separators = std::array<std::size_t, kFieldCount - 1>;

ParsedFields ReadingAt(std::string_view line, const Separators &ends) {
    ParsedFields fields;
    ForEachField(fields, [&](const FieldDescription &entry, auto &value) {
        const std::size_t i = static_cast<std::size_t>(entry.number - 1);
        const std::size_t from = i == 0 ? 0 : ends[i - 1] + 1;
        const std::size_t to = i < ends.size() ? ends[i] : line.size();
        ReadField(entry, line.substr(from, to - from), value);
    });
    return fields;
}

// How many copies of a long line the listed readings may hold in all; short
// lines may fill a mebibyte.
constexpr std::size_t kCopyBudget = 4;
constexpr std::size_t kCopyFloor = 1u << 20;

std::size_t SaturatingAdd(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b
               ? std::numeric_limits<std::size_t>::max()
               : a + b;
}

// Why no reading can begin: the line is empty, holds a zero byte, or does
// not begin with Field1; empty when it may have readings.
std::string StartError(std::string_view line) {
    if (line.empty()) return "empty";
    if (line.find('\0') != std::string_view::npos) return "a zero byte in the line";
    std::int32_t field1 = 0;
    if (!ParseInt32(line.substr(0, line.find(kFieldSeparator)), field1))
        return FieldError(kRecordFields[0]);
    return {};
}

// The line's separators, fed in order, and the readings they allow. The
// last kRing separators and what the gaps ending at them read as are kept,
// so time and memory stay linear however many ";" the texts hold.
class ReadingScan {
  public:
    ReadingScan(std::string_view line, std::size_t maxSplits, ParsedRecord &record)
        : line_(line), maxSplits_(maxSplits),
          budget_(std::max(kCopyBudget * line.size(), kCopyFloor)), record_(record) {}

    void addSeparator(std::size_t at) {
        // Separator k (k = 0 is the first) is at sep_[k % kRing]; fits_[k %
        // kRing] is what the gap ending at separator k reads as.
        const std::size_t k = count_++;
        if (k == 0) first_ = at;
        sep_[k % kRing] = at;
        fits_[k % kRing] = k == 0 ? 0 : NumberFieldsReadingAs(gapBefore(k));
        if (k >= 1 && field2Ends_.size() < maxSplits_) field2Ends_.push_back(at);
        // Separator a = k - kNumberCount ends Field3 when Field1 and Field2
        // lie before it and the gaps up to separator k read as the numbers.
        if (k < kNumberCount + kFirstNumber - 1) return;
        const std::size_t a = k - kNumberCount;
        const std::size_t reached = numbersReadAfter(a);
        if (reached < kNumberCount) {
            furthest_ = std::max(furthest_, static_cast<int>(reached));
            return;
        }
        listReadings(a);
    }

    // Why nothing fits, once every separator is in.
    std::string error() const {
        if (count_ < kFieldCount - 1)
            return "no " + std::string(kRecordFields[count_ + 1].name) +
                   ": the line ends";
        return FieldError(kRecordFields[kFirstNumber + std::max(furthest_, 0)]);
    }

  private:
    static constexpr std::size_t kRing = kNumberCount + 1;

    std::string_view gapBefore(std::size_t k) const {
        const std::size_t from = sep_[(k - 1) % kRing] + 1;
        return line_.substr(from, sep_[k % kRing] - from);
    }

    // How many of the gaps after separator a read, in turn, as the number
    // fields.
    std::size_t numbersReadAfter(std::size_t a) const {
        std::size_t reached = 0;
        while (reached < kNumberCount &&
               (fits_[(a + 1 + reached) % kRing] & (1u << reached)) != 0)
            ++reached;
        return reached;
    }

    // The numbers sit after separator a: Field2 may end at any separator
    // before it. Readings are listed by the end of Field2, leftmost first.
    void listReadings(std::size_t a) {
        record_.total = SaturatingAdd(record_.total, a - 1);
        Separators ends;
        ends[0] = first_;
        for (std::size_t n = 0; n <= kNumberCount; ++n)
            ends[kFirstNumber - 1 + n] = sep_[(a + n) % kRing];
        for (std::size_t i = 0; i + 1 < a && record_.splits.size() < maxSplits_; ++i) {
            // Each reading copies about the whole line: past a few long
            // lines' worth, the rest are counted but not listed.
            if (!record_.splits.empty() && copied_ + line_.size() > budget_) break;
            copied_ += line_.size();
            ends[1] = field2Ends_[i];
            record_.splits.push_back(ReadingAt(line_, ends));
        }
    }

    std::string_view line_;
    std::size_t maxSplits_;
    std::size_t budget_;
    ParsedRecord &record_;
    std::array<std::size_t, kRing> sep_{};
    std::array<unsigned, kRing> fits_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0; // separators seen
    // The separators that may end Field2: the first maxSplits after the first.
    std::vector<std::size_t> field2Ends_;
    // For the error: the furthest number field any placement reached.
    int furthest_ = -1;
    std::size_t copied_ = 0; // bytes of the readings listed so far, about
};

} // namespace

// Field1 ends at the first ";" and the numbers hold none, so a reading is a
// choice of the separator that ends Field3 (the numbers sit on the next
// separators) and of a separator between Field2 and Field3 before it. The
// line is scanned once. Readings are listed by where the numbers sit,
// leftmost first, then by the end of Field2, leftmost first.
ParsedRecord ParseTaskRecord(std::string_view line, std::size_t maxSplits) {
    ParsedRecord record;
    record.error = StartError(line);
    if (!record.error.empty()) return record;
    ReadingScan scan(line, maxSplits, record);
    for (std::size_t at = line.find(kFieldSeparator); at != std::string_view::npos;
         at = line.find(kFieldSeparator, at + 1))
        scan.addSeparator(at);
    if (record.total == 0) record.error = scan.error();
    return record;
}

ParsedRecord ParseTaskFile(std::string_view content, std::size_t maxSplits) {
    if (content.empty()) {
        ParsedRecord record;
        record.error = "empty";
        return record;
    }
    if (content.size() < kTaskLineEnd.size() ||
        content.substr(content.size() - kTaskLineEnd.size()) != kTaskLineEnd) {
        ParsedRecord record;
        record.error = "no line end";
        return record;
    }
    return ParseTaskRecord(content.substr(0, content.size() - kTaskLineEnd.size()),
                           maxSplits);
}

} // namespace taskdrop
