// POSIX: standard input as the bytes of descriptor 0.
#include "standard_input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace taskdrop::tool {

bool ReadStandardInput(std::int64_t maxSize, std::string &content, std::int64_t &size,
                       std::string &error) {
    char buffer[64 * 1024];
    content.clear();
    size = 0;
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        const auto room = std::max<std::int64_t>(
            0, maxSize - static_cast<std::int64_t>(content.size()));
        content.append(buffer,
                       static_cast<std::size_t>(std::min<std::int64_t>(n, room)));
        size += n;
    }
}

} // namespace taskdrop::tool
