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

namespace {

// What a watched folder tells: a writer's close, a file moved in.
constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;
// What it tells until the closes are watched too (watchCloses): names made
// or moved in, which the kernel watches without a walk over the folder's
// entries. A file made meanwhile is told of by its name, and looked at.
constexpr std::uint32_t kNames = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

} // namespace

FolderEvents::FolderEvents() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

FolderEvents::~FolderEvents() {
    if (closes_.joinable()) closes_.join();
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
    // Their names at once, so that the listing that follows misses no file
    // made after it began; their closes once it has opened its folder.
    std::thread before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        before = std::move(closes_);
    }
    if (before.joinable()) before.join();
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!local[i]) continue;
        if (inotify_ < 0) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) return; // rescans alone
        std::lock_guard<std::mutex> lock(mutex_);
        addWatch(folders[i], i, kNames);
        closing_.push_back(folders[i]);
    }
}

void FolderEvents::watchCloses() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_.empty() || closes_.joinable()) return;
    closes_ = std::thread([this, folders = std::move(closing_)] {
        for (const std::string &folder : folders)
            watchClosesOf(folder);
    });
    closing_.clear();
}

void FolderEvents::opened(const std::string &folder) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(closing_.begin(), closing_.end(), folder) == closing_.end())
            return;
    }
    watchCloses();
}

void FolderEvents::watchClosesOf(const std::string &folder) {
    // The same watch, its events replaced (an inode is watched once). Not
    // under the lock: listings and waits go on meanwhile.
    const int wd = inotify_add_watch(inotify_, folder.c_str(), kEvents);
    if (wd < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto w = watched_.find(folder);
    // Another folder under the name by now: the listing that finds it
    // watches it (rewatch), and this watch is not one the events know.
    if ((w == watched_.end() || w->second.wd != wd) && folderOf_.count(wd) == 0)
        inotify_rm_watch(inotify_, wd);
}

void FolderEvents::addWatch(const std::string &folder, std::size_t index,
                            std::uint32_t mask) {
    Watched &w = watched_.insert({folder, Watched{index}}).first->second;
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return;
    const int wd = inotify_add_watch(inotify_, folder.c_str(), mask);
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
    addWatch(folder, w->second.index, kEvents);
}

bool FolderEvents::wait(std::int64_t timeoutMs, std::vector<Changed> &changed) {
    const int timeout = static_cast<int>(std::min<std::int64_t>(timeoutMs, INT_MAX));
    watchCloses();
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
