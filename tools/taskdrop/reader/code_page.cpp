#include "code_page.hpp"

#include "utf8.hpp"

#include <cctype>
#include <charconv>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <iconv.h>
#endif

namespace taskdrop::tool {
namespace {

constexpr unsigned kUtf8 = 65001;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

#ifdef _WIN32
bool available(unsigned number) {
    return IsValidCodePage(number) != 0;
}

bool decode(unsigned number, std::string_view bytes, std::string &out) {
    if (bytes.empty()) return true;
    const int size = static_cast<int>(bytes.size());
    const int units = MultiByteToWideChar(number, MB_ERR_INVALID_CHARS, bytes.data(),
                                          size, nullptr, 0);
    if (units <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (MultiByteToWideChar(number, MB_ERR_INVALID_CHARS, bytes.data(), size,
                            wide.data(), units) != units)
        return false;
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                           units, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return false;
    out.assign(static_cast<std::size_t>(length), '\0');
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), units,
                               out.data(), length, nullptr, nullptr) == length;
}
#else
std::string iconvName(unsigned number) {
    return "CP" + std::to_string(number);
}

bool available(unsigned number) {
    const iconv_t cd = iconv_open("UTF-8", iconvName(number).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

// Strict: without //IGNORE or //TRANSLIT, iconv stops at the first sequence
// that does not decode (EILSEQ) or is cut off at the end (EINVAL).
bool decode(unsigned number, std::string_view bytes, std::string &out) {
    const iconv_t cd = iconv_open("UTF-8", iconvName(number).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.assign(bytes.size() * 4 + 16, '\0'); // a byte gives at most 4 in UTF-8
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    char *to = out.data();
    std::size_t toLeft = out.size();
    bool ok = iconv(cd, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1) &&
              inLeft == 0 &&
              iconv(cd, nullptr, nullptr, &to, &toLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    out.resize(out.size() - toLeft);
    return ok;
}
#endif

} // namespace

std::optional<CodePage> CodePage::Named(std::string_view name) {
    if (startsWithNoCase(name, "utf-8") && name.size() == 5) return CodePage(kUtf8);
    if (startsWithNoCase(name, "utf8") && name.size() == 4) return CodePage(kUtf8);
    std::string_view digits = name;
    if (startsWithNoCase(digits, "windows-"))
        digits.remove_prefix(8);
    else if (startsWithNoCase(digits, "cp"))
        digits.remove_prefix(2);
    unsigned number = 0;
    const auto res =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || res.ec != std::errc() ||
        res.ptr != digits.data() + digits.size() || number == 0)
        return std::nullopt;
    if (number == kUtf8) return CodePage(kUtf8);
    if (!available(number)) return std::nullopt;
    return CodePage(number);
}

CodePage CodePage::Default() {
#ifdef _WIN32
    return CodePage(GetACP());
#else
    return CodePage(kUtf8);
#endif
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
    return decode(number_, bytes, out);
}

} // namespace taskdrop::tool
