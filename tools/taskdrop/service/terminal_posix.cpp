// POSIX: a stream is a terminal when isatty says so.
#include "progress_line.hpp"

#include <unistd.h>

namespace taskdrop::tool {

bool IsTerminal(std::FILE *stream) {
    return isatty(fileno(stream)) == 1;
}

} // namespace taskdrop::tool
