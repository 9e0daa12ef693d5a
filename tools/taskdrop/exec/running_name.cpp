#include "exec/running_name.hpp"

#include "task_name.hpp"

#include <charconv>

namespace taskdrop::tool {

namespace {

// A decimal number of at most 9 digits, the whole of `text`.
std::optional<unsigned> Number(std::string_view text) {
    unsigned n = 0;
    if (text.empty() || text.size() > 9) return std::nullopt;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return n;
}

} // namespace

std::string FormatRunningName(const RunningName &name) {
    std::string s = name.leaf + "~" + std::to_string(name.attempt);
    if (name.tag != 0) s += "." + std::to_string(name.tag);
    return s;
}

std::optional<RunningName> ParseRunningName(std::string_view name) {
    const std::size_t mark = name.rfind('~');
    if (mark == std::string_view::npos) return std::nullopt;
    RunningName parsed;
    parsed.leaf = std::string(name.substr(0, mark));
    if (!CountOfTaskLeaf(parsed.leaf)) return std::nullopt;
    std::string_view rest = name.substr(mark + 1);
    const std::size_t dot = rest.find('.');
    const auto attempt = Number(rest.substr(0, dot));
    if (!attempt) return std::nullopt;
    parsed.attempt = *attempt;
    if (dot != std::string_view::npos) {
        const auto tag = Number(rest.substr(dot + 1));
        if (!tag || *tag == 0) return std::nullopt;
        parsed.tag = *tag;
    }
    return parsed;
}

} // namespace taskdrop::tool
