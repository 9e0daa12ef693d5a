// libFuzzer target: any bytes read back as a task file. Every reading listed
// must give the line's bytes again when its fields are joined as the
// renderer joins them, and the counts must agree with the list.
#include "real.hpp"
#include "record_parse.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string real(double x, int decimals, int exponentDigits) {
    char buf[taskdrop::kRealBufferSize];
    return std::string(buf, taskdrop::FormatReal(x, decimals, exponentDigits, buf));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char *>(data), size);
    const taskdrop::ParsedRecord r = taskdrop::ParseTaskFile(content);
    if ((r.total == 0) == r.error.empty()) std::abort();
    if (r.splits.size() > r.total || r.splits.size() > 16) std::abort();
    if (r.total > 0 && r.splits.empty()) std::abort();
    for (const taskdrop::ParsedFields &f : r.splits) {
        const std::string line = std::to_string(f.field1) + ";" + f.field2 + ";" +
                                 f.field3 + ";" + real(f.field4, 5, 1) + ";" +
                                 real(f.field5, 5, 1) + ";" + real(f.field6, 5, 1) +
                                 ";" + real(f.field7, 3, 3) + ";" +
                                 std::to_string(f.field8) + ";" + f.field9 + "\r\n";
        if (line != content) std::abort();
    }
    // A real accepted on its own renders to the same bytes.
    const std::string_view head = content.substr(0, content.find(';'));
    for (const auto &[decimals, width] : {std::pair{5, 1}, std::pair{3, 3}}) {
        double x = 0;
        if (taskdrop::ParseReal(head, decimals, width, x) &&
            real(x, decimals, width) != head)
            std::abort();
    }
    return 0;
}
