// Linux: inotify's creation events, queued by the kernel within the system
// call that creates the file, so that all of them are there once the call
// that made it has returned.
#include "os/created_files.hpp"

#include <sys/inotify.h>
#include <unistd.h>

namespace taskdrop::tool {

CreationWatch WatchCreations(const std::string &folder) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return kNoCreationWatch;
    if (inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
        close(fd);
        return kNoCreationWatch;
    }
    return fd;
}

void EndCreationWatch(CreationWatch watch) {
    if (watch != kNoCreationWatch) close(static_cast<int>(watch));
}

std::optional<std::vector<std::string>> CreatedLeaves(CreationWatch watch) {
    if (watch == kNoCreationWatch) return std::nullopt;
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = read(static_cast<int>(watch), buffer, sizeof buffer);
        if (n <= 0) return out; // none left (EAGAIN)
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) return std::nullopt;
            if (ev->len > 0) out.emplace_back(ev->name);
        }
    }
}

} // namespace taskdrop::tool
