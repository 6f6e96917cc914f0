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
std::string formatTimeOfDay(int64_t msOfDay);  // HH:MM:SS.hh
// Sleeps for ms of host time, servicing the machine in between.
void hostSleepMs(int64_t ms);
}  // namespace core
}  // namespace plat
