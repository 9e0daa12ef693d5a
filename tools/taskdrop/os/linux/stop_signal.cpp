// POSIX signals, caught by a handler that only notes them and writes the
// wait's eventfd: a stop ends the wait whichever thread the signal reaches.
#include "os/stop_signal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <unistd.h>

namespace taskdrop::tool {
namespace {

// The signal that asked for a stop (0: none): a hang-up only while no other
// signal asked. Lock-free, so that a handler may change it.
std::atomic<int> stopAsked{0};
std::atomic<int> wakeFd{-1};
std::atomic<unsigned> stops{0};
static_assert(std::atomic<int>::is_always_lock_free);

void Wake() {
    const int fd = wakeFd.load();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    // Fails only when the counter is full: the wait ends then anyway.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

extern "C" void AskStop(int signal) {
    const int saved = errno;
    int none = 0;
    if (signal == SIGHUP)
        stopAsked.compare_exchange_strong(none, SIGHUP);
    else
        stopAsked.store(signal);
    if (signal != SIGHUP) stops.fetch_add(1);
    Wake();
    errno = saved;
}

} // namespace

void CatchStopSignals() {
    // No SA_RESTART: a stop ends the wait it interrupts.
    struct sigaction stop {};
    stop.sa_handler = AskStop;
    sigemptyset(&stop.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaction(s, &stop, nullptr);
}

bool StopRequested() {
    return stopAsked.load() != 0;
}

unsigned StopsRequested() {
    return stops.load();
}

bool TakeHangUp() {
    int hangUp = SIGHUP;
    return stopAsked.compare_exchange_strong(hangUp, 0);
}

void RequestStop() {
    stopAsked.store(SIGTERM);
    stops.fetch_add(1);
    Wake();
}

void WakeOnStop(std::intptr_t handle) {
    wakeFd.store(static_cast<int>(handle));
}

void EndWakeOnStop(std::intptr_t handle) {
    int fd = static_cast<int>(handle);
    wakeFd.compare_exchange_strong(fd, -1);
}

} // namespace taskdrop::tool
