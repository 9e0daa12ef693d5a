// Linux: inotify's creation events, queued by the kernel within the system
// call that creates the file, so that all of them are there once the call
// that made it has returned.
#include "created_files.hpp"

#include <sys/inotify.h>
#include <unistd.h>

namespace taskdrop::tool {

struct CreatedFiles::State {
    int fd = -1;
};

CreatedFiles::CreatedFiles(const std::string &folder) : state_(new State) {
    state_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state_->fd >= 0 &&
        inotify_add_watch(state_->fd, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
        close(state_->fd);
        state_->fd = -1;
    }
}

CreatedFiles::~CreatedFiles() {
    if (state_->fd >= 0) close(state_->fd);
}

std::optional<std::vector<std::string>> CreatedFiles::leaves() {
    if (state_->fd < 0) return std::nullopt;
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = read(state_->fd, buffer, sizeof buffer);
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
