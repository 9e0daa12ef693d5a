// POSIX: write(2) straight to descriptors 1 and 2, so that each result is
// seen (stdio would keep the error for a later flush, and the count of what
// went out not at all).
#include "os/standard_streams.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace taskdrop::tool {

namespace {

std::mutex errorLock;

// Writes what it can of `data` to `fd`; false with errno at the failure.
bool WriteAll(int fd, std::string_view data, std::size_t &written) {
    written = 0;
    while (written < data.size()) {
        const ssize_t n = write(fd, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking by whoever gave it: wait.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (n == 0) errno = EIO;
        return false;
    }
    return true;
}

} // namespace

void PrepareOutput() {
    std::signal(SIGPIPE, SIG_IGN);
    // A standard descriptor that was closed is taken by the next file opened
    // (a task file, the event descriptor), and lines would go there: each one
    // is held by /dev/null opened for reading, on which writes fail (EBADF),
    // as they failed on the closed one.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int held = open("/dev/null", O_RDONLY);
            if (held >= 0 && held != fd) close(held);
        }
}

bool WriteOutput(std::string_view data, std::size_t &written, std::string &error) {
    if (WriteAll(STDOUT_FILENO, data, written)) return true;
    error = std::strerror(errno);
    return false;
}

void WriteError(std::string_view text) {
    const std::lock_guard<std::mutex> hold(errorLock);
    std::size_t written = 0;
    WriteAll(STDERR_FILENO, text, written);
}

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

bool IsTerminal(std::FILE *stream) {
    return isatty(fileno(stream)) == 1;
}

} // namespace taskdrop::tool
