#include "exec/task_input.hpp"

#include "os/command.hpp"
#include "real.hpp"
#include "record_schema.hpp"
#include "task/code_page.hpp"
#include "task/report_print.hpp"

#include <cctype>
#include <sstream>
#include <type_traits>

namespace taskdrop::tool {

namespace {

// TASKDROP_FIELD1 for Field1.
std::string VariableOf(std::string_view fieldName) {
    std::string name(kEnvironmentPrefix);
    for (const char c : fieldName)
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

} // namespace

bool TaskInputOf(const TaskReport &report, const CodePage &codePage, unsigned attempt,
                 TaskInput &input, std::string &error) {
    std::ostringstream json;
    if (!PrintReport(report, codePage, OutputFormat::Json, json)) {
        error = ReportProblem(report, codePage);
        return false;
    }
    input.json = json.str();
    auto &env = input.environment;
    env.clear();
    std::string file;
    if (!CodePage::Default().ToUtf8(report.file, file)) file = report.file;
    env.emplace_back("TASKDROP_FILE", file);
    env.emplace_back("TASKDROP_COUNT",
                     report.count ? std::to_string(*report.count) : "");
    env.emplace_back("TASKDROP_ATTEMPT", std::to_string(attempt));
    if (report.record.total > 1) env.emplace_back("TASKDROP_AMBIGUOUS", "1");
    std::string omitted;
    ForEachField(
        report.record.splits[0], [&](const FieldDescription &entry, const auto &value) {
            using Value = std::decay_t<decltype(value)>;
            std::string text;
            if constexpr (std::is_same_v<Value, std::string>) {
                codePage.ToUtf8(value, text); // decodes: PrintReport said so
                if (text.size() > kLongestVariable ||
                    text.find('\0') != std::string::npos) {
                    omitted += (omitted.empty() ? "" : " ") + VariableOf(entry.name);
                    return;
                }
            } else if constexpr (std::is_same_v<Value, double>) {
                char buffer[kRealBufferSize];
                text.assign(buffer, FormatReal(value, entry.decimals,
                                               entry.exponentDigits, buffer));
            } else {
                text = std::to_string(value);
            }
            env.emplace_back(VariableOf(entry.name), std::move(text));
        });
    if (!omitted.empty()) env.emplace_back("TASKDROP_OMITTED", omitted);
    return true;
}

} // namespace taskdrop::tool
