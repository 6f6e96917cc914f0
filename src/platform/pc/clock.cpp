// The clock: the host's local time, or a virtual PC clock that advances only
// through the program; delays and the time slice release.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <queue>

#include "platform/core.h"

namespace plat {
namespace {

constexpr int64_t kDayMs = 86400000;

struct Scheduled {
    int64_t due;
    uint64_t seq;
    std::function<void()> fn;
};
struct Later {
    bool operator()(const Scheduled& a, const Scheduled& b) const {
        return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
};

struct Clock {
    bool isVirtual = false;
    int64_t startMsOfDay = 12 * 3600000;
    std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
    std::mutex mutex;  // guards now, queue, seq
    int64_t now = 0;   // virtual ms since the run began
    std::priority_queue<Scheduled, std::vector<Scheduled>, Later> queue;
    uint64_t seq = 0;
};
Clock gClock;

[[noreturn]] void virtualOnly(const char* what) {
    std::fprintf(stderr, "quenda: internal error: clock::%s used under the real clock\n", what);
    std::abort();
}

}  // namespace

namespace core {

bool parseStartTime(std::string_view t, int64_t& msOfDay) {
    // HH:MM:SS.hh
    if (t.size() != 11 || t[2] != ':' || t[5] != ':' || t[8] != '.') return false;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        char a = t[size_t(i * 3)], b = t[size_t(i * 3 + 1)];
        if (a < '0' || a > '9' || b < '0' || b > '9') return false;
        v[i] = (a - '0') * 10 + (b - '0');
    }
    if (v[0] > 23 || v[1] > 59 || v[2] > 59) return false;
    msOfDay = ((int64_t(v[0]) * 60 + v[1]) * 60 + v[2]) * 1000 + int64_t(v[3]) * 10;
    return true;
}

void resetClock(bool isVirtual, int64_t startMsOfDay) {
    std::lock_guard<std::mutex> lock(gClock.mutex);
    gClock.isVirtual = isVirtual;
    gClock.startMsOfDay = startMsOfDay;
    gClock.realStart = std::chrono::steady_clock::now();
    gClock.now = 0;
    gClock.queue = {};
    gClock.seq = 0;
}

std::string formatTimeOfDay(int64_t ms) {
    ms %= kDayMs;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%02d", int(ms / 3600000), int(ms / 60000 % 60),
                  int(ms / 1000 % 60), int(ms / 10 % 100));
    return buf;
}

void hostSleepMs(int64_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        service();
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) return;
        // Short slices, so that signals and Ctrl-C are seen promptly.
        auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(20));
        timespec ts{time_t(slice.count() / 1000000000), long(slice.count() % 1000000000)};
        ::nanosleep(&ts, nullptr);
    }
}

}  // namespace core

namespace clock {

bool isVirtual() { return gClock.isVirtual; }

int64_t nowMs() {
    if (gClock.isVirtual) {
        std::lock_guard<std::mutex> lock(gClock.mutex);
        return gClock.now;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 gClock.realStart)
        .count();
}

int64_t timeOfDayMs() {
    if (gClock.isVirtual) return (gClock.startMsOfDay + nowMs()) % kDayMs;
    auto now = std::chrono::system_clock::now();
    time_t secs = std::chrono::system_clock::to_time_t(now);
    tm local{};
    localtime_r(&secs, &local);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
              1000;
    return (int64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec) * 1000 + ms;
}

namespace {
thread_local int tAdvancing = 0;  // advance calls active on this thread
struct AdvanceScope {
    AdvanceScope() { ++tAdvancing; }
    ~AdvanceScope() { --tAdvancing; }
};
}  // namespace

void advance(int64_t ms) {
    if (!gClock.isVirtual) virtualOnly("advance");
    if (ms < 0) ms = 0;
    AdvanceScope scope;
    int64_t target;
    {
        std::lock_guard<std::mutex> lock(gClock.mutex);
        target = gClock.now + ms;
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(gClock.mutex);
            if (gClock.queue.empty() || gClock.queue.top().due > target) {
                if (gClock.now < target) gClock.now = target;
                return;
            }
            Scheduled s = gClock.queue.top();
            gClock.queue.pop();
            if (gClock.now < s.due) gClock.now = s.due;
            fn = std::move(s.fn);
        }
        fn();
    }
}

void scheduleAt(int64_t dueMs, std::function<void()> fn) {
    if (!gClock.isVirtual) virtualOnly("scheduleAt");
    bool due;
    {
        std::lock_guard<std::mutex> lock(gClock.mutex);
        due = dueMs <= gClock.now;
        if (due) dueMs = gClock.now;
        gClock.queue.push(Scheduled{dueMs, gClock.seq++, std::move(fn)});
    }
    // Already due: it runs now, after whatever was due before it.  Inside
    // advance the running loop picks it up in its turn.
    if (due && tAdvancing == 0) advance(0);
}

}  // namespace clock

TimeOfDay timeOfDay() {
    core::service();
    int64_t ms = clock::timeOfDayMs();
    if (clock::isVirtual()) clock::advance(10);
    TimeOfDay t;
    t.hour = uint16_t(ms / 3600000);
    t.minute = uint16_t(ms / 60000 % 60);
    t.second = uint16_t(ms / 1000 % 60);
    t.hundredths = uint16_t(ms / 10 % 100);
    return t;
}

void releaseTimeSlice() {
    core::service();
    if (!clock::isVirtual()) core::hostSleepMs(10);  // one hundredth: the clock shows nothing finer
}

void delayMs(unsigned ms) {
    core::service();
    if (clock::isVirtual())
        clock::advance(ms);
    else
        core::hostSleepMs(ms);
}

}  // namespace plat
