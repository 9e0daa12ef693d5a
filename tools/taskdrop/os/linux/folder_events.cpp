// Linux: inotify tells when a writer closed a file of a watched folder, or
// one was moved in; an eventfd wakes the wait (a worker done, a command
// ended, a stop).
#include "os/linux/folder_system_parts.hpp"

#include "os/stop_signal.hpp"

#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

namespace taskdrop::tool {

FolderEvents::FolderEvents() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

FolderEvents::~FolderEvents() {
    EndWakeOnStop(wake_);
    if (wake_ >= 0) close(wake_);
    if (inotify_ >= 0) close(inotify_);
}

void FolderEvents::watch(const std::vector<std::string> &folders,
                         const std::vector<bool> &local) {
    // A stop ends the wait (no SA_RESTART) and then the consumer, once its
    // pass is over: nothing taken is left unprinted.
    WakeOnStop(wake_);
    CatchStopSignals();
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!local[i]) continue;
        if (inotify_ < 0) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) return; // rescans alone
        std::lock_guard<std::mutex> lock(mutex_);
        addWatch(folders[i], i);
    }
}

void FolderEvents::addWatch(const std::string &folder, std::size_t index) {
    Watched &w = watched_.insert({folder, Watched{index}}).first->second;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return;
    const int wd = inotify_add_watch(inotify_, folder.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd < 0) return;
    // The folder moved away is no longer this one.
    if (w.wd >= 0 && w.wd != wd) {
        inotify_rm_watch(inotify_, w.wd);
        folderOf_.erase(w.wd);
    }
    folderOf_[wd] = index;
    w.wd = wd;
    w.device = st.st_dev;
    w.inode = st.st_ino;
}

void FolderEvents::rewatch(const std::string &folder, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto w = watched_.find(folder);
    struct stat st {};
    if (inotify_ < 0 || w == watched_.end() || fstat(fd, &st) != 0 ||
        (st.st_dev == w->second.device && st.st_ino == w->second.inode))
        return;
    addWatch(folder, w->second.index);
}

bool FolderEvents::wait(std::int64_t timeoutMs, std::vector<Changed> &changed) {
    const int timeout = static_cast<int>(std::min<std::int64_t>(timeoutMs, INT_MAX));
    if (StopRequested()) return true;
    // The wake first, then the folders' events (either may be missing).
    pollfd p[2];
    nfds_t polled = 0;
    if (wake_ >= 0) p[polled++] = {wake_, POLLIN, 0};
    if (inotify_ >= 0) p[polled++] = {inotify_, POLLIN, 0};
    if (poll(p, polled, timeout) <= 0) return true;
    if (wake_ >= 0 && p[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
    }
    if (inotify_ < 0 || p[polled - 1].revents == 0) return true;
    alignas(inotify_event) char buffer[64 * 1024];
    bool complete = true;
    for (;;) {
        const ssize_t n = read(inotify_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) complete = false;
            std::lock_guard<std::mutex> lock(mutex_);
            const auto f = folderOf_.find(ev->wd);
            if (f == folderOf_.end() || ev->len == 0) continue;
            changed.push_back({f->second, ev->name});
        }
    }
    return complete;
}

void FolderEvents::wake() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    // Fails only when the counter is full: the wait ends then anyway.
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

} // namespace taskdrop::tool
