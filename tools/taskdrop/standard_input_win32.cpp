// Windows: standard input switched to binary mode, so that CR LF reaches
// the parser as it is.
#include "standard_input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

namespace taskdrop::tool {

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

} // namespace taskdrop::tool
