#include "task_name.hpp"

#include <charconv>

namespace taskdrop {

void AppendTaskLeaf(std::string &out, std::int64_t count) {
    char digits[24];
    const auto res = std::to_chars(digits, digits + sizeof digits, count);
    const auto size = static_cast<std::size_t>(res.ptr - digits);
    out.append(kTaskNamePrefix);
    if (size < kTaskCountDigits) out.append(kTaskCountDigits - size, '0');
    out.append(digits, size);
    out.append(kTaskNameSuffix);
}

std::string TaskLeaf(std::int64_t count) {
    std::string leaf;
    AppendTaskLeaf(leaf, count);
    return leaf;
}

std::optional<std::int64_t> CountOfTaskLeaf(std::string_view leaf) {
    const std::size_t fixed = kTaskNamePrefix.size() + kTaskNameSuffix.size();
    if (leaf.size() < fixed + kTaskCountDigits || !HasTaskPrefix(leaf) ||
        leaf.substr(leaf.size() - kTaskNameSuffix.size()) != kTaskNameSuffix)
        return std::nullopt;
    const std::string_view digits =
        leaf.substr(kTaskNamePrefix.size(), leaf.size() - fixed);
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t count = 0;
    const auto res =
        std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size())
        return std::nullopt;
    return count;
}

std::string_view LeafOfPath(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace taskdrop
