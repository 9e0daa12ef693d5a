#include "report.hpp"

#include "code_page.hpp"
#include "real.hpp"
#include "task_name.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <vector>

namespace taskdrop::tool {
namespace {

using Json = nlohmann::ordered_json;

// A real as JSON: the number read, or the renderer's spelling for the
// values JSON has no number for.
Json realJson(double x) {
    if (std::isnan(x)) return "NAN";
    if (std::isinf(x)) return x < 0 ? "-INF" : "INF";
    return x;
}

std::string realText(double x, int decimals, int exponentDigits) {
    char buf[kRealBufferSize];
    return std::string(buf, FormatReal(x, decimals, exponentDigits, buf));
}

// One reading with its texts decoded; false names the text that does not
// decode.
struct Decoded {
    std::string field2, field3, field9;
};

bool decodeTexts(const ParsedFields &f, const CodePage &codePage, Decoded &out,
                 std::string &error) {
    const std::pair<const std::string *, std::string *> texts[3] = {
        {&f.field2, &out.field2}, {&f.field3, &out.field3}, {&f.field9, &out.field9}};
    const char *names[3] = {"Field2", "Field3", "Field9"};
    for (int i = 0; i < 3; ++i) {
        if (!codePage.ToUtf8(*texts[i].first, *texts[i].second)) {
            error = std::string(names[i]) + " does not decode from code page " +
                    codePage.name();
            return false;
        }
    }
    return true;
}

Json fieldsJson(const ParsedFields &f, const Decoded &d) {
    Json j;
    j["Field1"] = f.field1;
    j["Field2"] = d.field2;
    j["Field3"] = d.field3;
    j["Field4"] = realJson(f.field4);
    j["Field5"] = realJson(f.field5);
    j["Field6"] = realJson(f.field6);
    j["Field7"] = realJson(f.field7);
    j["Field8"] = f.field8;
    j["Field9"] = d.field9;
    return j;
}

// A text on one line for people: control characters and "\" escaped.
std::string escaped(const std::string &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 15];
            } else {
                out += c;
            }
        }
    }
    return out;
}

void printFields(const ParsedFields &f, const Decoded &d, const std::string &indent,
                 std::ostream &out) {
    out << indent << "Field1: " << f.field1 << '\n'
        << indent << "Field2: " << escaped(d.field2) << '\n'
        << indent << "Field3: " << escaped(d.field3) << '\n'
        << indent << "Field4: " << realText(f.field4, 5, 1) << '\n'
        << indent << "Field5: " << realText(f.field5, 5, 1) << '\n'
        << indent << "Field6: " << realText(f.field6, 5, 1) << '\n'
        << indent << "Field7: " << realText(f.field7, 3, 3) << '\n'
        << indent << "Field8: " << f.field8 << '\n'
        << indent << "Field9: " << escaped(d.field9) << '\n';
}

// The file name as given, decoded from this platform's code page for JSON.
std::string fileText(const std::string &file) {
    const CodePage names = CodePage::Default();
    std::string utf8;
    if (names.ToUtf8(file, utf8)) return utf8;
    // Not decodable: each byte above 0x7F as "\xNN", so the line stays JSON.
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : file) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

} // namespace

TaskReport ReportContent(std::string file, std::string_view content) {
    TaskReport report;
    report.count = CountOfTaskLeaf(LeafOfPath(file));
    report.file = std::move(file);
    report.record = ParseTaskFile(content);
    return report;
}

bool PrintReport(const TaskReport &report, const CodePage &codePage,
                 OutputFormat format, std::ostream &out) {
    std::string error = report.problem;
    if (error.empty() && report.record.total == 0) error = report.record.error;
    std::vector<Decoded> decoded(report.record.splits.size());
    for (std::size_t i = 0; error.empty() && i < decoded.size(); ++i)
        decodeTexts(report.record.splits[i], codePage, decoded[i], error);
    const bool ambiguous = report.record.total > 1;

    if (format == OutputFormat::Json) {
        Json j;
        j["file"] = fileText(report.file);
        j["count"] = report.count ? Json(*report.count) : Json(nullptr);
        if (!error.empty()) {
            j["error"] = error;
        } else if (ambiguous) {
            j["ambiguous"] = true;
            Json splits = Json::array();
            for (std::size_t i = 0; i < decoded.size(); ++i)
                splits.push_back(fieldsJson(report.record.splits[i], decoded[i]));
            j["splits"] = std::move(splits);
            j["total"] = report.record.total;
        } else {
            j["fields"] = fieldsJson(report.record.splits[0], decoded[0]);
        }
        out << j.dump() << '\n';
    } else {
        out << fileText(report.file) << '\n';
        out << "  count: ";
        if (report.count)
            out << *report.count << '\n';
        else
            out << "none (not a task file name)\n";
        if (!error.empty()) {
            out << "  error: " << error << '\n';
        } else if (ambiguous) {
            out << "  ambiguous: " << report.record.total << " readings";
            if (decoded.size() < report.record.total)
                out << ", the first " << decoded.size() << " listed";
            out << '\n';
            for (std::size_t i = 0; i < decoded.size(); ++i) {
                out << "  reading " << i + 1 << ":\n";
                printFields(report.record.splits[i], decoded[i], "    ", out);
            }
        } else {
            printFields(report.record.splits[0], decoded[0], "  ", out);
        }
    }
    out.flush();
    return error.empty();
}

} // namespace taskdrop::tool
