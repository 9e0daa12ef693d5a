// Windows: code pages decoded by the system, strictly (a byte sequence the
// code page does not define fails); the writer's is the ANSI code page.
#include "os/code_page_decoder.hpp"

#include "ansi_win32.hpp"

#include <windows.h>

namespace taskdrop::tool {

unsigned WriterCodePage() {
    return GetACP();
}

bool CanDecodeCodePage(unsigned number) {
    return IsValidCodePage(number) != 0;
}

bool DecodeCodePage(unsigned number, std::string_view bytes, std::string &out) {
    std::u16string units;
    return AppendUtf16(bytes, number, MB_ERR_INVALID_CHARS, units) &&
           FromUtf16(units, CP_UTF8, WC_ERR_INVALID_CHARS, out);
}

} // namespace taskdrop::tool
