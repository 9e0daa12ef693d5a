#include "os/win32/error_text.hpp"

#include <windows.h>

namespace taskdrop::tool {

std::string ErrorText(unsigned long code) {
    char buffer[512] = {};
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, buffer, sizeof buffer, nullptr);
    std::string s(buffer, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
}

} // namespace taskdrop::tool
