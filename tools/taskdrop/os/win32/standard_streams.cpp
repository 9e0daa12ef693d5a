// Windows: WriteFile to the standard handles, each line ending in CR LF as
// the C runtime's text mode writes it, the count of what went out mapped
// back to the bytes given.
#include "os/standard_streams.hpp"

#include "os/win32/error_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <windows.h>

namespace taskdrop::tool {

namespace {

std::mutex errorLock;

// Writes `data` with CR LF line ends to the handle; `written` counts the
// bytes of `data` whose converted form went out whole.
bool WriteAll(DWORD which, std::string_view data, std::size_t &written, DWORD &code) {
    written = 0;
    std::string converted;
    converted.reserve(data.size() + data.size() / 64);
    for (const char c : data) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    const HANDLE out = GetStdHandle(which);
    std::size_t sent = 0;
    bool ok = out != nullptr && out != INVALID_HANDLE_VALUE;
    code = ok ? 0 : ERROR_INVALID_HANDLE;
    while (ok && sent < converted.size()) {
        DWORD n = 0;
        const auto want =
            static_cast<DWORD>(std::min<std::size_t>(converted.size() - sent, 1 << 20));
        ok = WriteFile(out, converted.data() + sent, want, &n, nullptr) && n > 0;
        if (!ok) code = GetLastError();
        sent += n;
    }
    // Back from the converted bytes to the given ones.
    std::size_t at = 0;
    for (const char c : data) {
        at += c == '\n' ? 2 : 1;
        if (at > sent) break;
        ++written;
    }
    return ok;
}

} // namespace

void PrepareOutput() {}

bool WriteOutput(std::string_view data, std::size_t &written, std::string &error) {
    DWORD code = 0;
    if (WriteAll(STD_OUTPUT_HANDLE, data, written, code)) return true;
    error = ErrorText(code);
    return false;
}

void WriteError(std::string_view text) {
    const std::lock_guard<std::mutex> hold(errorLock);
    std::size_t written = 0;
    DWORD code = 0;
    WriteAll(STD_ERROR_HANDLE, text, written, code);
}

bool ReadStandardInput(std::int64_t maxSize, std::string &content, std::int64_t &size,
                       std::string &error) {
    _setmode(_fileno(stdin), _O_BINARY);
    char buffer[64 * 1024];
    content.clear();
    size = 0;
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
        const auto room = std::max<std::int64_t>(
            0, maxSize - static_cast<std::int64_t>(content.size()));
        content.append(buffer, static_cast<std::size_t>(std::min<std::int64_t>(
                                   static_cast<std::int64_t>(n), room)));
        size += static_cast<std::int64_t>(n);
        if (n < sizeof buffer) {
            if (std::ferror(stdin)) {
                error =
                    std::string("cannot read standard input: ") + std::strerror(errno);
                return false;
            }
            return true;
        }
    }
}

bool IsTerminal(std::FILE *stream) {
    // A service's streams are not open (-2): no handle to ask.
    const int fd = _fileno(stream);
    if (fd < 0) return false;
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

} // namespace taskdrop::tool
