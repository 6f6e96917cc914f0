// SPDX-License-Identifier: MIT
// The PC clock: the time of day the program reads, the delays it waits, and
// the platform's own reading of it (clock.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plat {

// Virtual: a deterministic PC clock that starts at --start-time and
// advances only through the program (every time-of-day read: one hundredth;
// a delay: its length).  Real: the host's local time.
namespace clock {
bool isVirtual();
// Milliseconds since the run began, never wrapping (virtual or real).
int64_t nowMs();
// Milliseconds since midnight as the time of day shows it (wraps daily).
int64_t timeOfDayMs();
// Virtual clock only: moves time forward, running every scheduled callback
// that falls due, in due order (equal times in scheduling order).
void advance(int64_t ms);
// Virtual clock only: run fn when nowMs() reaches dueMs (at once if past).
void scheduleAt(int64_t dueMs, std::function<void()> fn);
}  // namespace clock

namespace core {

bool parseStartTime(std::string_view text, int64_t& msOfDay);
void resetClock(bool isVirtual, int64_t startMsOfDay);
std::string formatTimeOfDay(int64_t msOfDay);             // HH:MM:SS.hh
void appendTimeOfDay(std::string& out, int64_t msOfDay);  // the same, onto out
// Sleeps for ms of host time, servicing the machine in between.
void hostSleepMs(int64_t ms);
// How long after a time of day of nsOfDay (ns since midnight) the clock
// shows hundredth (hundredths since midnight; at or beyond 8,640,000 it means
// midnight).  0 when it already does, and when hundredth lies further ahead
// than the longest wait (32,767 hundredths): then the clock has passed
// midnight since the caller read it.
int64_t nsBeforeHundredth(int64_t nsOfDay, int32_t hundredth);
// The host's wall clock as the real clock reads it; tests put their own in
// place (useHostClock(nullptr): the host's own again).
class HostClock {
public:
    virtual ~HostClock() = default;
    virtual int64_t utcNs() = 0;                                 // ns since the epoch
    virtual int32_t localOffsetSeconds(int64_t utcSeconds) = 0;  // local time minus UTC
    // Sleeps until utcNs() reaches deadlineNs, earlier on a signal, a key
    // at the terminal or a pending wake (wakeWaits); it leaves the wake
    // pending, for the wait that called it to take.
    virtual void napUntil(int64_t deadlineNs) = 0;
};
void useHostClock(HostClock* host);

// What ends the platform's waits early besides a key at the terminal: a
// signal calls wakeWaits (it only writes to a descriptor, so a signal
// handler may), and the nap under way, or the next one, ends at once.
// wakeFd is the descriptor a wait polls with its own (readable while a wake
// is pending); takeWake clears it and tells whether a wake was pending.
void wakeWaits();
int wakeFd();
bool takeWake();
// A request completed (the ASPI manager, from any thread).  It wakes only a
// wait that waits for completions (one armed with armCompletionWake); the
// clock's other waits sleep on without waking.
void noteCompletion();
// A wait for completions begins: true when a request has completed since
// the last such wait ended (or the machine started), as it may have after
// the program last looked; from now on a completion wakes it.
bool armCompletionWake();
// It ended: completions from now on count for the next one.
void disarmCompletionWake();
}  // namespace core
}  // namespace plat
