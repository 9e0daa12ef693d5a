// A stop asked of the whole process: SIGTERM, SIGINT (Ctrl+C) or SIGHUP on
// POSIX; Ctrl+C, Ctrl+Break or a closing console on Windows; or the program
// itself (a service manager's stop). One state for the process, whatever
// consumer runs (a reload starts a new one and keeps it).
#pragma once

#include <cstdint>

namespace taskdrop::tool {

// From here on the signals are noted here instead of ending the process as
// they do by default (a watch ends only after the pass it is in, its output
// written). Until then, a stop ends the process at once.
void CatchStopSignals();

// True once a stop was asked; safe from any thread.
bool StopRequested();

// How many stops were asked (a hang-up not counted): a second one asks
// that what the first waits for end now.
unsigned StopsRequested();

// True when the stops asked so far were SIGHUP alone, which watch with a
// settings file takes for "read them again": that stop is then taken back.
// False otherwise (a stop stays). Windows has no hang-up.
bool TakeHangUp();

// Asks for the stop as SIGTERM would, from any thread.
void RequestStop();

// The handle that a stop signals, so that a wait on it ends (Linux: an
// eventfd, written; Windows: an event, set); one at a time, the last one
// given. EndWakeOnStop gives it up, if it still is the one.
void WakeOnStop(std::intptr_t handle);
void EndWakeOnStop(std::intptr_t handle);

} // namespace taskdrop::tool
