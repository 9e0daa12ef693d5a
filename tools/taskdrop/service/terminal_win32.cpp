// Windows: a stream is a console when its handle has a console mode (a
// pipe or a file has none).
#include "progress_line.hpp"

#include <io.h>
#include <windows.h>

namespace taskdrop::tool {

bool IsTerminal(std::FILE *stream) {
    // A service's streams are not open (-2): no handle to ask.
    const int fd = _fileno(stream);
    if (fd < 0) return false;
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

} // namespace taskdrop::tool
