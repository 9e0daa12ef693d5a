#include "task/code_page.hpp"

#include "os/code_page_decoder.hpp"

#include "utf8.hpp"

#include <cctype>
#include <charconv>

namespace taskdrop::tool {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

std::optional<CodePage> CodePage::Named(std::string_view name) {
    if (StartsWithNoCase(name, "utf-8") && name.size() == 5) return CodePage(kUtf8);
    if (StartsWithNoCase(name, "utf8") && name.size() == 4) return CodePage(kUtf8);
    std::string_view digits = name;
    if (StartsWithNoCase(digits, "windows-"))
        digits.remove_prefix(8);
    else if (StartsWithNoCase(digits, "cp"))
        digits.remove_prefix(2);
    unsigned number = 0;
    const auto res =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || res.ec != std::errc() ||
        res.ptr != digits.data() + digits.size() || number == 0)
        return std::nullopt;
    if (number == kUtf8) return CodePage(kUtf8);
    if (!CanDecodeCodePage(number)) return std::nullopt;
    return CodePage(number);
}

std::string CodePage::name() const {
    return number_ == kUtf8 ? "UTF-8" : std::to_string(number_);
}

bool CodePage::ToUtf8(std::string_view bytes, std::string &out) const {
    // UTF-8 by the same rule as the writer's: well-formed or not at all.
    if (number_ == kUtf8) {
        if (!IsWellFormedUtf8(bytes)) return false;
        out.assign(bytes);
        return true;
    }
    return DecodeCodePage(number_, bytes, out);
}

CodePage CodePage::Default() {
    return CodePage(WriterCodePage());
}

} // namespace taskdrop::tool
