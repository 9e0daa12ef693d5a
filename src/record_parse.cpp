#include "record_parse.hpp"

#include "real.hpp"
#include "task_name.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace taskdrop {
namespace {

// An integer field exactly as the record writes it: "-" for a negative
// value, no "+", no leading zeros, no "-0", within 32 bits.
bool parseInt32(std::string_view text, std::int32_t &value) {
    if (text.empty() || text.size() > 11) return false;
    const std::size_t digits = text[0] == '-' ? 1 : 0;
    if (digits == text.size()) return false;
    if (text[digits] == '0' && (text.size() > digits + 1 || digits == 1)) return false;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// The five numeric fields between Field3 and Field9, in order.
enum Numeric { kField4, kField5, kField6, kField7, kField8, kNumericCount };

bool parseNumeric(int which, std::string_view text, ParsedFields &fields) {
    switch (which) {
    case kField4: return ParseReal(text, 5, 1, fields.field4);
    case kField5: return ParseReal(text, 5, 1, fields.field5);
    case kField6: return ParseReal(text, 5, 1, fields.field6);
    case kField7: return ParseReal(text, 3, 3, fields.field7);
    default: return parseInt32(text, fields.field8);
    }
}

const char *numericError(int which) {
    switch (which) {
    case kField4: return "Field4 is not a real with 5 decimals";
    case kField5: return "Field5 is not a real with 5 decimals";
    case kField6: return "Field6 is not a real with 5 decimals";
    case kField7: return "Field7 is not a real with 3 decimals";
    default: return "Field8 is not a 32-bit integer";
    }
}

// What the text between two separators can be read as: a bit per numeric
// field (the three of 5 decimals read alike).
unsigned fitsOf(std::string_view gap) {
    // No rendered number is longer than a real buffer; most gaps inside
    // texts are rejected here or on their first character.
    if (gap.empty() || gap.size() >= kRealBufferSize) return 0;
    ParsedFields scratch;
    unsigned fits = 0;
    if (ParseReal(gap, 5, 1, scratch.field4))
        fits |= 1u << kField4 | 1u << kField5 | 1u << kField6;
    if (ParseReal(gap, 3, 3, scratch.field7)) fits |= 1u << kField7;
    if (parseInt32(gap, scratch.field8)) fits |= 1u << kField8;
    return fits;
}

// How many copies of a long line the listed readings may hold in all; short
// lines may fill a mebibyte.
constexpr std::size_t kCopyBudget = 4;
constexpr std::size_t kCopyFloor = 1u << 20;

std::size_t saturatingAdd(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b
               ? std::numeric_limits<std::size_t>::max()
               : a + b;
}

} // namespace

// Field1 ends at the first ";" and the numbers hold none, so a reading is a
// choice of the separator that ends Field3 (the five numbers sit on the
// next five separators) and of a separator between Field2 and Field3 before
// it. The line is scanned once; the last six separators and what their gaps
// can be read as are kept, so time and memory stay linear however many ";"
// the texts hold. Readings are listed by where the numbers sit, leftmost
// first, then by the end of Field2, leftmost first.
ParsedRecord ParseTaskRecord(std::string_view line, std::size_t maxSplits) {
    ParsedRecord record;
    if (line.empty()) {
        record.error = "empty";
        return record;
    }
    if (line.find('\0') != std::string_view::npos) {
        record.error = "a zero byte in the line";
        return record;
    }
    const std::size_t first = line.find(';');
    std::int32_t field1 = 0;
    if (!parseInt32(line.substr(0, first), field1)) {
        record.error = "Field1 is not a 32-bit integer";
        return record;
    }

    // Separator k (k = 0 is the first) is at sep[k % 6]; fits[k % 6] is
    // what the gap ending at separator k can be read as.
    constexpr std::size_t kRing = kNumericCount + 1;
    std::array<std::size_t, kRing> sep{};
    std::array<unsigned, kRing> fits{};
    // The separators that may end Field2: the first maxSplits after the first.
    std::vector<std::size_t> field2Ends;
    std::size_t count = 0; // separators seen
    // For the error: the furthest numeric field any placement reached.
    int furthest = -1;
    std::size_t copied = 0; // bytes of the readings listed so far, about
    const std::size_t budget = std::max(kCopyBudget * line.size(), kCopyFloor);

    for (std::size_t at = first; at != std::string_view::npos;
         at = line.find(';', at + 1)) {
        const std::size_t k = count++;
        sep[k % kRing] = at;
        fits[k % kRing] = k == 0 ? 0
                                 : fitsOf(line.substr(sep[(k - 1) % kRing] + 1,
                                                      at - sep[(k - 1) % kRing] - 1));
        if (k >= 1 && field2Ends.size() < maxSplits) field2Ends.push_back(at);
        // Separator a = k - 5 ends Field3 when a >= 2 and the five gaps up to
        // separator k read as Field4 to Field8.
        if (k < kNumericCount + 2) continue;
        const std::size_t a = k - kNumericCount;
        int reached = 0;
        while (reached < kNumericCount &&
               (fits[(a + 1 + reached) % kRing] & (1u << reached)) != 0)
            ++reached;
        if (reached < kNumericCount) {
            furthest = std::max(furthest, reached);
            continue;
        }
        record.total = saturatingAdd(record.total, a - 1);
        const std::size_t field3End = sep[a % kRing];
        for (std::size_t i = 0; i + 1 < a && record.splits.size() < maxSplits; ++i) {
            // Each reading copies about the whole line: past a few long
            // lines' worth, the rest are counted but not listed.
            if (!record.splits.empty() && copied + line.size() > budget) break;
            copied += line.size();
            ParsedFields fields;
            fields.field1 = field1;
            const std::size_t field2End = field2Ends[i];
            fields.field2 = std::string(line.substr(first + 1, field2End - first - 1));
            fields.field3 =
                std::string(line.substr(field2End + 1, field3End - field2End - 1));
            for (int n = 0; n < kNumericCount; ++n) {
                const std::size_t from = sep[(a + n) % kRing] + 1;
                parseNumeric(n, line.substr(from, sep[(a + n + 1) % kRing] - from),
                             fields);
            }
            fields.field9 = std::string(line.substr(at + 1));
            record.splits.push_back(std::move(fields));
        }
    }
    if (record.total == 0) {
        if (count < 8) {
            record.error = "no Field" + std::to_string(count + 2) + ": the line ends";
        } else {
            record.error = numericError(furthest < 0 ? kField4 : furthest);
        }
    }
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
