#include "report_print.hpp"

#include "code_page.hpp"
#include "real.hpp"
#include "record_schema.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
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

std::string RealText(double x, const FieldSpec &spec) {
    char buf[kRealBufferSize];
    return std::string(buf, FormatReal(x, spec.decimals, spec.exponentDigits, buf));
}

// Appends "\xNN" for the byte.
void AppendHexEscape(std::string &out, unsigned char byte) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

// A text on one line for people: control characters and "\" escaped.
std::string Escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7F)
                AppendHexEscape(out, u);
            else
                out += c;
        }
    }
    return out;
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
        ForEachField(reading, [&](const FieldSpec &spec, auto &value) {
            if constexpr (kIsText<std::decay_t<decltype(value)>>) {
                std::string utf8;
                if (!decoded.error.empty()) return;
                if (!codePage.ToUtf8(value, utf8))
                    decoded.error = std::string(spec.name) +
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

Json FieldsJson(const ParsedFields &reading) {
    Json j;
    ForEachField(reading, [&](const FieldSpec &spec, const auto &value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>)
            j[std::string(spec.name)] = RealJson(value);
        else
            j[std::string(spec.name)] = value;
    });
    return j;
}

void PrintFields(const ParsedFields &reading, const char *indent, std::ostream &out) {
    ForEachField(reading, [&](const FieldSpec &spec, const auto &value) {
        using Value = std::decay_t<decltype(value)>;
        out << indent << spec.name << ": ";
        if constexpr (kIsText<Value>)
            out << Escaped(value);
        else if constexpr (std::is_same_v<Value, double>)
            out << RealText(value, spec);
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
    if (!error.empty()) {
        j["error"] = error;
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
        out << *report.count << '\n';
    else
        out << "none (not a task file name)\n";
    if (!error.empty()) {
        out << "  error: " << error << '\n';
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

} // namespace

std::string ReportProblem(const TaskReport &report, const CodePage &codePage) {
    DecodedReadings decoded;
    return ProblemOf(report, codePage, decoded);
}

bool PrintReport(const TaskReport &report, const CodePage &codePage,
                 OutputFormat format, std::ostream &out) {
    DecodedReadings decoded;
    const std::string error = ProblemOf(report, codePage, decoded);
    if (format == OutputFormat::Json)
        PrintJson(report, decoded, error, out);
    else
        PrintHuman(report, decoded, error, out);
    out.flush();
    return error.empty();
}

} // namespace taskdrop::tool
