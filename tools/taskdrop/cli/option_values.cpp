#include "cli/option_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace taskdrop::tool {
namespace {

std::string Quoted(const std::string &value) {
    return "'" + value + "'";
}

// "1 ms", "5000 ms", "3": a number with its unit.
std::string WithUnit(std::int64_t n, const std::string &unit) {
    return unit.empty() ? std::to_string(n) : std::to_string(n) + " " + unit;
}

bool ParseWhole(const std::string &text, std::int64_t &value) {
    const char *end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, value);
    return !text.empty() && res.ec == std::errc() && res.ptr == end;
}

} // namespace

CLI::Validator WholeNumber(std::int64_t min, std::int64_t max,
                           const std::string &unit) {
    return CLI::Validator(
        [min, max, unit](std::string &text) -> std::string {
            std::int64_t n = 0;
            const std::string range =
                "from " + WithUnit(min, unit) + " to " + WithUnit(max, unit);
            if (!ParseWhole(text, n))
                return "must be a whole number " + range + ", not " + Quoted(text);
            if (n < min)
                return "must be at least " + WithUnit(min, unit) + ", not " +
                       Quoted(text);
            if (n > max)
                return "must be at most " + WithUnit(max, unit) + ", not " +
                       Quoted(text);
            return {};
        },
        "");
}

CLI::Validator Seconds(double max, bool zero) {
    return CLI::Validator(
        [max, zero](std::string &text) -> std::string {
            double s = 0;
            const char *end = text.data() + text.size();
            const auto res =
                std::from_chars(text.data(), end, s, std::chars_format::general);
            const std::string most = std::to_string(static_cast<std::int64_t>(max));
            if (text.empty() || res.ec != std::errc() || res.ptr != end ||
                !std::isfinite(s))
                return "must be a number of seconds from 0 to " + most + ", not " +
                       Quoted(text);
            if (s < 0) return "must be at least 0 s, not " + Quoted(text);
            if (s == 0 && !zero) return "must be more than 0 s, not " + Quoted(text);
            if (s > max) return "must be at most " + most + " s, not " + Quoted(text);
            return {};
        },
        "");
}

CLI::Validator ByteSize() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            const std::optional<std::uint64_t> bytes = ParseByteSize(text);
            if (!bytes || *bytes > static_cast<std::uint64_t>(
                                       std::numeric_limits<std::int64_t>::max()))
                return "must be a number of bytes, or of KiB, MiB or GiB with k, M or "
                       "G after it (64M), not " +
                       Quoted(text);
            if (*bytes == 0) return "must be at least 1 byte, not " + Quoted(text);
            text = std::to_string(*bytes);
            return {};
        },
        "");
}

CLI::Validator NotEmpty() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            return text.empty() ? "is empty (an unset variable?)" : "";
        },
        "");
}

CLI::Validator ExistingFolder() {
    return CLI::Validator(
        [](std::string &folder) -> std::string {
            switch (CLI::detail::check_path(folder.c_str())) {
            case CLI::detail::path_type::directory: return {};
            case CLI::detail::path_type::file:
                return "'" + folder + "' is not a folder";
            case CLI::detail::path_type::nonexistent: break;
            }
            return "'" + folder + "' does not exist";
        },
        "");
}

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
    std::uint64_t n = 0;
    const char *begin = text.data(), *end = begin + text.size();
    const auto res = std::from_chars(begin, end, n);
    if (text.empty() || res.ec != std::errc()) return std::nullopt;
    const std::string_view unit(res.ptr, static_cast<std::size_t>(end - res.ptr));
    unsigned shift = 0;
    if (unit == "k" || unit == "K")
        shift = 10;
    else if (unit == "M")
        shift = 20;
    else if (unit == "G")
        shift = 30;
    else if (!unit.empty())
        return std::nullopt;
    if (n > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return n << shift;
}

} // namespace taskdrop::tool
