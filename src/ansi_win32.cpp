#include "ansi_win32.hpp"

#include <windows.h>

#include <climits>

namespace taskdrop {

bool AppendUtf16(std::string_view bytes, unsigned codePage, unsigned long flags,
                 std::u16string &out) {
    if (bytes.empty()) return true;
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int size = static_cast<int>(bytes.size());
    const int units =
        MultiByteToWideChar(codePage, flags, bytes.data(), size, nullptr, 0);
    if (units <= 0) return false;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(units));
    if (MultiByteToWideChar(codePage, flags, bytes.data(), size,
                            reinterpret_cast<wchar_t *>(&out[start]), units) != units) {
        out.resize(start);
        return false;
    }
    return true;
}

bool FromUtf16(std::u16string_view units, unsigned codePage, unsigned long flags,
               std::string &out) {
    out.clear();
    if (units.empty()) return true;
    if (units.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const auto *in = reinterpret_cast<const wchar_t *>(units.data());
    const int size = static_cast<int>(units.size());
    const int bytes =
        WideCharToMultiByte(codePage, flags, in, size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    out.resize(static_cast<std::size_t>(bytes));
    if (WideCharToMultiByte(codePage, flags, in, size, &out[0], bytes, nullptr,
                            nullptr) != bytes) {
        out.clear();
        return false;
    }
    return true;
}

} // namespace taskdrop
