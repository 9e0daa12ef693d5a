#include "task/report_print.hpp"

#include "real.hpp"
#include "record_schema.hpp"
#include "task/code_page.hpp"
#include "utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace taskdrop::tool {
namespace {

using Json = nlohmann::ordered_json;

// A real as JSON: the number read, or the renderer's spelling for the
// values JSON has no number for.
Json RealJson(double x) {
    if (std::isnan(x)) return "NAN";
    if (std::isinf(x)) return x < 0 ? "-INF" : "INF";
    return x;
}

std::string RealText(double x, const FieldDescription &entry) {
    char buf[kRealBufferSize];
    return std::string(buf, FormatReal(x, entry.decimals, entry.exponentDigits, buf));
}

// Appends "\xNN" for the byte.
void AppendHexEscape(std::string &out, unsigned char byte) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

// A text on one line: "\", control characters and DEL escaped ("\r", "\n",
// "\t", "\xNN"); `raw` (bytes that do not decode): every byte above 0x7F as
// "\xNN" too.
std::string Escaped(const std::string &text, bool raw = false) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7F || (raw && u > 0x7F))
                AppendHexEscape(out, u);
            else
                out += c;
        }
    }
    return out;
}

// The local time a count stands for (counts from 2007-01-01 00:00:00.000
// on; a name's count from before 2007 says only the distance).
std::string CountTime(std::int64_t count) {
    constexpr std::int64_t kMsPerDay = 86400000;
    // Days since 1970-01-01 of the civil date, inverted (H. Hinnant's
    // days_from_civil): 2007-01-01 is day 13514.
    const std::int64_t z = count / kMsPerDay + 13514 + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    const std::int64_t ms = count % kMsPerDay;
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60),
                  static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    return text;
}

// The file name as given, decoded from this platform's code page for JSON;
// not decodable, each byte above 0x7F as "\xNN", so that the line stays JSON.
std::string FileText(const std::string &file) {
    std::string utf8;
    if (CodePage::Default().ToUtf8(file, utf8)) return utf8;
    std::string out;
    for (const char c : file) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80)
            out += c;
        else
            AppendHexEscape(out, u);
    }
    return out;
}

template <class Value> constexpr bool kIsText = std::is_same_v<Value, std::string>;

// The readings with their texts decoded into UTF-8, or why a text does not
// decode (the first such text of the first such reading).
struct DecodedReadings {
    std::vector<ParsedFields> readings;
    std::string error;
};

DecodedReadings DecodeReadings(const std::vector<ParsedFields> &splits,
                               const CodePage &codePage) {
    DecodedReadings decoded;
    for (const ParsedFields &split : splits) {
        ParsedFields reading = split;
        ForEachField(reading, [&](const FieldDescription &entry, auto &value) {
            if constexpr (kIsText<std::decay_t<decltype(value)>>) {
                std::string utf8;
                if (!decoded.error.empty()) return;
                if (!codePage.ToUtf8(value, utf8))
                    decoded.error = std::string(entry.name) +
                                    " does not decode from code page " +
                                    codePage.name();
                value = std::move(utf8);
            }
        });
        if (!decoded.error.empty()) break;
        decoded.readings.push_back(std::move(reading));
    }
    return decoded;
}

// The fields as JSON; `raw`: texts that did not decode, escaped.
Json FieldsJson(const ParsedFields &reading, bool raw = false) {
    Json j;
    ForEachField(reading, [&](const FieldDescription &entry, const auto &value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, double>)
            j[std::string(entry.name)] = RealJson(value);
        else if constexpr (kIsText<Value>)
            j[std::string(entry.name)] = raw ? Escaped(value, true) : value;
        else
            j[std::string(entry.name)] = value;
    });
    return j;
}

void PrintFields(const ParsedFields &reading, const char *indent, std::ostream &out,
                 bool raw = false) {
    ForEachField(reading, [&](const FieldDescription &entry, const auto &value) {
        using Value = std::decay_t<decltype(value)>;
        out << indent << entry.name << ": ";
        if constexpr (kIsText<Value>)
            out << Escaped(value, raw);
        else if constexpr (std::is_same_v<Value, double>)
            out << RealText(value, entry);
        else
            out << value;
        out << '\n';
    });
}

void PrintJson(const TaskReport &report, const DecodedReadings &decoded,
               const std::string &error, std::ostream &out) {
    Json j;
    j["file"] = FileText(report.file);
    j["count"] = report.count ? Json(*report.count) : Json(nullptr);
    if (error.empty() && report.complete != Completeness::Unknown)
        j["complete"] = CompletenessName(report.complete);
    if (!error.empty()) {
        j["error"] = error;
        // A line that was read but whose texts do not decode: its fields as
        // they are, so that the task is not lost from sight.
        if (!report.record.splits.empty()) {
            j["raw"] = FieldsJson(report.record.splits[0], true);
            if (report.record.total > 1) j["total"] = report.record.total;
        }
    } else if (report.record.total > 1) {
        j["ambiguous"] = true;
        Json splits = Json::array();
        for (const ParsedFields &reading : decoded.readings)
            splits.push_back(FieldsJson(reading));
        j["splits"] = std::move(splits);
        j["total"] = report.record.total;
    } else {
        j["fields"] = FieldsJson(decoded.readings[0]);
    }
    out << j.dump() << '\n';
}

void PrintHuman(const TaskReport &report, const DecodedReadings &decoded,
                const std::string &error, std::ostream &out) {
    out << FileText(report.file) << '\n';
    out << "  count: ";
    if (report.count)
        out << *report.count << " (" << CountTime(*report.count) << " local time)\n";
    else
        out << "none (not a task file name)\n";
    if (error.empty() && report.complete != Completeness::Unknown)
        out << "  complete: " << CompletenessName(report.complete) << '\n';
    if (!error.empty()) {
        out << "  error: " << error << '\n';
        if (!report.record.splits.empty()) {
            out << "  raw";
            if (report.record.total > 1)
                out << " (the first of " << report.record.total << " readings)";
            out << ":\n";
            PrintFields(report.record.splits[0], "    ", out, true);
        }
    } else if (report.record.total > 1) {
        const std::size_t listed = decoded.readings.size();
        out << "  ambiguous: " << report.record.total << " readings";
        if (listed < report.record.total) out << ", the first " << listed << " listed";
        out << '\n';
        for (std::size_t i = 0; i < listed; ++i) {
            out << "  reading " << i + 1 << ":\n";
            PrintFields(decoded.readings[i], "    ", out);
        }
    } else {
        PrintFields(decoded.readings[0], "  ", out);
    }
}

// Why the report is no task (empty for one), with its readings decoded.
std::string ProblemOf(const TaskReport &report, const CodePage &codePage,
                      DecodedReadings &decoded) {
    std::string error = report.problem;
    if (error.empty() && report.record.total == 0) error = report.record.error;
    if (error.empty()) {
        decoded = DecodeReadings(report.record.splits, codePage);
        error = decoded.error;
    }
    return error;
}

// JSON written straight into a string, byte for byte as nlohmann's dump()
// writes it (for the shape of a task of one reading).
class JsonWriter {
  public:
    explicit JsonWriter(std::string &out) : out_(out) {}
    // A string known to be well-formed UTF-8, escaped as dump() escapes it:
    // '"', '\' and the controls below 0x20, those without a short form as
    // \u00xx; everything else as it is.
    void text(std::string_view s) {
        static const char kHex[] = "0123456789abcdef";
        out_ += '"';
        std::size_t plain = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(s.data() + plain, i - plain);
            plain = i + 1;
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 15];
            }
        }
        out_.append(s.data() + plain, s.size() - plain);
        out_ += '"';
    }
    void key(std::string_view k) {
        out_ += '"';
        out_ += k;
        out_ += "\":";
    }
    template <class Integer> void integer(Integer v) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        out_.append(buf, static_cast<std::size_t>(end - buf));
    }
    // A real: the number, as dump() renders it; NAN and the infinities as
    // RealJson spells them.
    void real(double x) {
        if (std::isnan(x)) return text("NAN");
        if (std::isinf(x)) return text(x < 0 ? "-INF" : "INF");
        char buf[64];
        const char *end = nlohmann::detail::to_chars(buf, buf + sizeof buf, x);
        out_.append(buf, static_cast<std::size_t>(end - buf));
    }
    void raw(std::string_view s) { out_ += s; }

  private:
    std::string &out_;
};

// Renders the common line, a task of one reading whose texts are UTF-8 as
// they are, straight into `out`; false, with `out` as it was, for any other.
bool AppendPlainTaskJson(const TaskReport &report, const CodePage &codePage,
                         std::string &out) {
    constexpr unsigned kUtf8 = 65001;
    if (codePage.number() != kUtf8 || CodePage::Default().number() != kUtf8 ||
        !report.problem.empty() || report.record.total != 1 ||
        report.record.splits.size() != 1 || !IsWellFormedUtf8(report.file))
        return false;
    const ParsedFields &fields = report.record.splits[0];
    bool wellFormed = true;
    ForEachField(fields, [&](const FieldDescription &, const auto &value) {
        if constexpr (kIsText<std::decay_t<decltype(value)>>)
            wellFormed = wellFormed && IsWellFormedUtf8(value);
    });
    if (!wellFormed) return false;
    JsonWriter j(out);
    j.raw("{");
    j.key("file");
    j.text(report.file);
    j.raw(",");
    j.key("count");
    if (report.count)
        j.integer(*report.count);
    else
        j.raw("null");
    if (report.complete != Completeness::Unknown) {
        j.raw(",");
        j.key("complete");
        j.text(CompletenessName(report.complete));
    }
    j.raw(",");
    j.key("fields");
    char separator = '{';
    ForEachField(fields, [&](const FieldDescription &entry, const auto &value) {
        using Value = std::decay_t<decltype(value)>;
        out += separator;
        separator = ',';
        j.key(entry.name);
        if constexpr (std::is_same_v<Value, double>)
            j.real(value);
        else if constexpr (kIsText<Value>)
            j.text(value);
        else
            j.integer(value);
    });
    j.raw("}}\n");
    return true;
}

} // namespace

bool AppendJsonLine(const TaskReport &report, const CodePage &codePage,
                    std::string &out) {
    if (AppendPlainTaskJson(report, codePage, out)) return true;
    std::ostringstream line;
    const bool task = PrintReport(report, codePage, OutputFormat::Json, line);
    out += line.str();
    return task;
}

std::string ReportProblem(const TaskReport &report, const CodePage &codePage) {
    DecodedReadings decoded;
    return ProblemOf(report, codePage, decoded);
}

bool PrintReport(const TaskReport &report, const CodePage &codePage,
                 OutputFormat format, std::ostream &tasks, std::ostream &errors) {
    DecodedReadings decoded;
    const std::string error = ProblemOf(report, codePage, decoded);
    std::ostream &out = error.empty() ? tasks : errors;
    if (format == OutputFormat::Json)
        PrintJson(report, decoded, error, out);
    else
        PrintHuman(report, decoded, error, out);
    out.flush();
    return error.empty();
}

bool PrintReport(const TaskReport &report, const CodePage &codePage,
                 OutputFormat format, std::ostream &out) {
    return PrintReport(report, codePage, format, out, out);
}

} // namespace taskdrop::tool
