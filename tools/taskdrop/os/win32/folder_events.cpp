// Windows: change notifications tell that a watched folder changed (not
// which file: the consumer rescans), and an event wakes the wait.
#include "os/win32/folder_system_parts.hpp"

#include "ansi_win32.hpp"
#include "os/stop_signal.hpp"

#include <algorithm>

namespace taskdrop::tool {

FolderEvents::FolderEvents() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

FolderEvents::~FolderEvents() {
    for (HANDLE h : changes_)
        FindCloseChangeNotification(h);
    EndWakeOnStop(reinterpret_cast<std::intptr_t>(wake_));
    if (wake_ != nullptr) CloseHandle(wake_);
}

void FolderEvents::watch(const std::vector<std::string> &folders,
                         const std::vector<bool> &local) {
    WakeOnStop(reinterpret_cast<std::intptr_t>(wake_));
    CatchStopSignals();
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // One handle of the wait is the wake's.
        if (!local[i] || changes_.size() + 1 == MAXIMUM_WAIT_OBJECTS) continue;
        const HANDLE h = FindFirstChangeNotificationW(
            WideChars(WidePath(folders[i])), FALSE,
            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                FILE_NOTIFY_CHANGE_LAST_WRITE);
        if (h != INVALID_HANDLE_VALUE) changes_.push_back(h);
    }
}

bool FolderEvents::wait(std::int64_t timeoutMs, std::vector<Changed> &) {
    const auto timeout =
        static_cast<DWORD>(std::min<std::int64_t>(timeoutMs, 0x7FFFFFFF));
    std::vector<HANDLE> handles(changes_);
    if (wake_ != nullptr) handles.push_back(wake_);
    if (handles.empty()) {
        Sleep(timeout);
        return true;
    }
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                           handles.data(), FALSE, timeout);
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + changes_.size()) {
        FindNextChangeNotification(changes_[r - WAIT_OBJECT_0]);
        return false; // the notification does not name the file: rescan
    }
    return true;
}

void FolderEvents::wake() {
    if (wake_ != nullptr) SetEvent(wake_);
}

} // namespace taskdrop::tool
