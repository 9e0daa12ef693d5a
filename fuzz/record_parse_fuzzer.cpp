// libFuzzer target: any bytes read back as a task file. Every reading listed
// must give the line's bytes again when its fields are joined as the
// renderer joins them, and the counts must agree with the list.
#include "real.hpp"
#include "record_parse.hpp"
#include "task_name.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

using taskdrop::FieldDescription;
using taskdrop::FieldKind;

std::string Real(double x, const FieldDescription &entry) {
    char buf[taskdrop::kRealBufferSize];
    return std::string(
        buf, taskdrop::FormatReal(x, entry.decimals, entry.exponentDigits, buf));
}

// The fields joined as the renderer joins them, with the line end.
std::string Joined(const taskdrop::ParsedFields &fields) {
    std::string line;
    taskdrop::ForEachField(fields,
                           [&](const FieldDescription &entry, const auto &value) {
                               if (entry.number > 1) line += taskdrop::kFieldSeparator;
                               using Value = std::decay_t<decltype(value)>;
                               if constexpr (std::is_same_v<Value, std::string>)
                                   line += value;
                               else if constexpr (std::is_same_v<Value, double>)
                                   line += Real(value, entry);
                               else
                                   line += std::to_string(value);
                           });
    return line + std::string(taskdrop::kTaskLineEnd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char *>(data), size);
    const taskdrop::ParsedRecord r = taskdrop::ParseTaskFile(content);
    if ((r.total == 0) == r.error.empty()) std::abort();
    if (r.splits.size() > r.total || r.splits.size() > 16) std::abort();
    if (r.total > 0 && r.splits.empty()) std::abort();
    for (const taskdrop::ParsedFields &f : r.splits)
        if (Joined(f) != content) std::abort();
    // A real accepted on its own renders to the same bytes, in each way a
    // real is written.
    const std::string_view head = content.substr(0, content.find(';'));
    for (const FieldDescription &entry : taskdrop::kRecordFields) {
        if (entry.kind != FieldKind::Real || !taskdrop::FirstWrittenSo(entry)) continue;
        double x = 0;
        if (taskdrop::ParseReal(head, entry.decimals, entry.exponentDigits, x) &&
            Real(x, entry) != head)
            std::abort();
    }
    return 0;
}
