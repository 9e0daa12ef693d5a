// Texts between a Windows code page (the ANSI one, or any other) and UTF-16
// through MultiByteToWideChar and WideCharToMultiByte, checked: a text too
// long for them, or a conversion they refuse, is a failure, never a short or
// empty result. Shared by the library and the reader.
#pragma once

#include <string>
#include <string_view>

namespace taskdrop {

// Appends `bytes`, read in `codePage`, to `out` in UTF-16; false, with `out`
// as it was, on failure. `flags` are MultiByteToWideChar's
// (MB_ERR_INVALID_CHARS: a sequence the code page does not define fails).
bool AppendUtf16(std::string_view bytes, unsigned codePage, unsigned long flags,
                 std::u16string &out);

// Replaces `out` with `units` in `codePage`; false, with `out` empty, on
// failure. `flags` are WideCharToMultiByte's.
bool FromUtf16(std::u16string_view units, unsigned codePage, unsigned long flags,
               std::string &out);

// UTF-16 units as the system's wide-character functions take them.
inline const wchar_t *WideChars(const std::u16string &units) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t holds UTF-16");
    return reinterpret_cast<const wchar_t *>(units.c_str());
}

} // namespace taskdrop
