// Windows: the console's control events, noted by a handler (which runs on a
// thread of its own) that sets the wait's event.
#include "os/stop_signal.hpp"

#include <windows.h>

#include <atomic>

namespace taskdrop::tool {
namespace {

std::atomic<bool> stopAsked{false};
std::atomic<unsigned> stops{0};
std::atomic<HANDLE> wakeEvent{nullptr};

void Wake() {
    const HANDLE event = wakeEvent.load();
    if (event != nullptr) SetEvent(event);
}

BOOL WINAPI AskStop(DWORD event) {
    // Only services get a user's log-off, which is none of theirs.
    if (event == CTRL_LOGOFF_EVENT) return TRUE;
    stopAsked.store(true);
    stops.fetch_add(1);
    Wake();
    return TRUE;
}

} // namespace

void CatchStopSignals() {
    SetConsoleCtrlHandler(AskStop, TRUE);
}

bool StopRequested() {
    return stopAsked.load();
}

unsigned StopsRequested() {
    return stops.load();
}

bool TakeHangUp() {
    return false;
}

void RequestStop() {
    stopAsked.store(true);
    stops.fetch_add(1);
    Wake();
}

void WakeOnStop(std::intptr_t handle) {
    wakeEvent.store(reinterpret_cast<HANDLE>(handle));
}

void EndWakeOnStop(std::intptr_t handle) {
    HANDLE event = reinterpret_cast<HANDLE>(handle);
    wakeEvent.compare_exchange_strong(event, nullptr);
}

} // namespace taskdrop::tool
