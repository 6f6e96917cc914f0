// SPDX-License-Identifier: MIT
// The clock: the host's local time, or a virtual PC clock that advances only
// through the program; delays and the time slice release.
//
// Under the real clock a wait in the program's clock loop sleeps until the
// moment the time of day can show the hundredth that ends it (or the next
// whole second, when the local time's offset from UTC may change), instead of
// waking every hundredth to look; the offset itself is looked up once per
// second of UTC, not on every reading.
//
// A wait for requests sleeps until one of them completes (the manager calls
// wakeWaits) or until its bound, and then on to the next hundredth, where a
// loop that looked every hundredth would have seen the completion: the
// program acts on the same hundredth as it would have, without the wakes
// in between.  Signals wake every wait through the same descriptor.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <queue>

#include "platform/pc/clock.h"
#include "platform/pc/hooks.h"
#include "platform/pc/keyboard.h"
#include "platform/services.h"

namespace plat {
namespace {

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kSecondNs = 1000000000;
constexpr int64_t kHundredthNs = 10000000;
constexpr int64_t kDayNs = kDayMs * 1000000;
// The longest wait the program makes, 32,767 hundredths, and one more.
constexpr int64_t kLongestWaitNs = (32767 + 1) * kHundredthNs;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// The host's own clock: CLOCK_REALTIME, the C library's time zone, and naps
// that end early on a signal or (with a terminal) on input.
class SystemHostClock : public core::HostClock {
public:
    int64_t utcNs() override {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return int64_t(ts.tv_sec) * kSecondNs + ts.tv_nsec;
    }
    int32_t localOffsetSeconds(int64_t utcSeconds) override {
        const time_t secs = time_t(utcSeconds);
        tm local{};
        localtime_r(&secs, &local);
        return int32_t(local.tm_gmtoff);
    }
    void napUntil(int64_t deadlineNs) override {
        core::hooks().flushRecords();
        if (core::hooks().onTerminal()) {
            // Whole milliseconds, rounded up, so that the nap never ends
            // before the deadline unless input or a signal comes.
            // At most a second: unlike the absolute nap below, a relative
            // one does not follow a clock that is set meanwhile.
            const int64_t left = std::min(deadlineNs - utcNs(), kSecondNs);
            if (left > 0) core::hooks().waitInput(int((left + 999999) / 1000000));
            return;
        }
        if (deadlineNs <= utcNs()) return;
        // An absolute deadline on the wall clock: a clock that is set while
        // the nap lasts moves its end with it.  A signal ends it (EINTR), and
        // so does a wake.
        const itimerspec at{{0, 0}, {time_t(deadlineNs / kSecondNs), long(deadlineNs % kSecondNs)}};
        if (timer_ < 0) timer_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
        if (timer_ < 0 || ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
            ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at.it_value, nullptr);
            return;
        }
        pollfd p[2] = {{timer_, POLLIN, 0}, {core::wakeFd(), POLLIN, 0}};
        ::poll(p, p[1].fd >= 0 ? 2 : 1, -1);
    }

private:
    int timer_ = -1;  // the nap's alarm, set afresh by each nap (the program's thread only)
};
SystemHostClock gSystemHostClock;
core::HostClock* gHostClock = &gSystemHostClock;
std::atomic<uint64_t> gHostClockGeneration{0};

// The local time's offset from UTC at utc (ns since the epoch), looked up
// once per second of UTC and thread (the trace reads the clock from the
// transports' threads too).  Two seconds are kept: a nap looks at the
// second its deadline falls in as well as the present one.
int64_t offsetNs(int64_t utc) {
    struct Entry {
        int64_t second = INT64_MIN;
        uint64_t generation = 0;
        int64_t offsetNs = 0;
    };
    thread_local Entry cache[2];
    thread_local int older = 0;
    const int64_t second = floorDiv(utc, kSecondNs);
    const uint64_t generation = gHostClockGeneration.load(std::memory_order_relaxed);
    for (const Entry& e : cache)
        if (e.second == second && e.generation == generation) return e.offsetNs;
    Entry& e = cache[older];
    older ^= 1;
    e.offsetNs = int64_t(gHostClock->localOffsetSeconds(second)) * kSecondNs;
    e.second = second;
    e.generation = generation;
    return e.offsetNs;
}

// The local time of day at utc, in ns since midnight.
int64_t localNsOfDay(int64_t utc) { return floorMod(utc + offsetNs(utc), kDayNs); }

// Sleeps once toward the moment the time of day shows hundredth.  The local
// offset changes only at whole seconds of UTC, hours apart: when it is the
// same at both ends of the nap, nothing on the way changes the reading; when
// not, the nap stops at the next whole second, where the change may be.
void napToward(int32_t hundredth) {
    const int64_t utc = gHostClock->utcNs();
    const int64_t wait = core::nsBeforeHundredth(localNsOfDay(utc), hundredth);
    if (wait == 0) return;
    int64_t deadline = utc + wait;
    if (offsetNs(deadline) != offsetNs(utc))
        deadline = std::min(deadline, utc - floorMod(utc, kSecondNs) + kSecondNs);
    gHostClock->napUntil(deadline);
}

int32_t hundredthNow() { return int32_t(localNsOfDay(gHostClock->utcNs()) / kHundredthNs); }

bool shows(int32_t hundredth) {
    return core::nsBeforeHundredth(localNsOfDay(gHostClock->utcNs()), hundredth) == 0;
}

// Naps until the clock shows hundredth, or less when a signal or a key at
// the terminal comes (or where the local offset may change); a wake alone
// does not end it, and is taken.
void napThroughWakes(int32_t hundredth) {
    for (;;) {
        napToward(hundredth);
        if (!core::takeWake()) return;
        core::hooks().service();  // a signal's wake ends the run here
        if (shows(hundredth)) return;
    }
}

// A descriptor made before the process has filled the standard ones it was
// started without would take the place of one (0 read as the keyboard):
// it is moved above them.
int aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// The wake descriptor: written by wakeWaits, read by takeWake.  It is made
// as the program starts, before the standard descriptors are seen to.
const int gWakeFd = aboveStandardDescriptors(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
// Wakes written (counted before the write) and taken (the counts read): when
// the two agree the descriptor holds nothing, and takeWake reads nothing.
std::atomic<uint64_t> gWakesGiven{0};
std::atomic<uint64_t> gWakesTaken{0};
// Completions so far, the count the last completion wait ended on, and
// whether one is under way.  The completer counts and then looks whether a
// wait is armed; the wait arms and then compares the count: one of the two
// sees the other.
std::atomic<uint64_t> gCompletions{0};
std::atomic<uint64_t> gCompletionsSeen{0};
std::atomic<bool> gCompletionWaitArmed{false};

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

void wakeWaits() {
    if (gWakeFd < 0) return;
    const uint64_t one = 1;
    gWakesGiven.fetch_add(1);
    // Full only after 2^64 - 2 wakes that nobody took: then one is pending.
    [[maybe_unused]] const ssize_t n = ::write(gWakeFd, &one, sizeof one);
}

int wakeFd() { return gWakeFd; }

bool takeWake() {
    if (gWakeFd < 0) return false;
    // Nothing given since the last take: most naps end on their time, and
    // then there is nothing to read.  A wake counted but not yet written
    // reads as none; it is taken the next time.
    if (gWakesGiven.load() == gWakesTaken.load()) return false;
    uint64_t count = 0;
    if (::read(gWakeFd, &count, sizeof count) != ssize_t(sizeof count) || count == 0) return false;
    gWakesTaken.fetch_add(count);
    return true;
}

void noteCompletion() {
    gCompletions.fetch_add(1);
    if (gCompletionWaitArmed.load()) wakeWaits();
}

bool armCompletionWake() {
    gCompletionWaitArmed.store(true);
    return gCompletions.load() != gCompletionsSeen.load();
}

void disarmCompletionWake() {
    gCompletionWaitArmed.store(false);
    gCompletionsSeen.store(gCompletions.load());
}

bool parseStartTime(std::string_view t, int64_t& msOfDay) {
    // HH:MM:SS.hh
    if (t.size() != 11 || t[2] != ':' || t[5] != ':' || t[8] != '.') return false;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        char a = t[size_t(i) * 3], b = t[size_t(i) * 3 + 1];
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
    disarmCompletionWake();  // a fresh run: nothing completed for it yet
}

std::string formatTimeOfDay(int64_t ms) {
    std::string out;
    appendTimeOfDay(out, ms);
    return out;
}

void appendTimeOfDay(std::string& out, int64_t ms) {
    ms %= kDayMs;
    if (ms < 0) ms += kDayMs;  // before midnight: the day before's
    // Every transcript line begins with one: made without a format string.
    const int fields[4] = {int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60), int(ms / 10 % 100)};
    char text[11] = {'0', '0', ':', '0', '0', ':', '0', '0', '.', '0', '0'};
    for (int i = 0; i < 4; ++i) {
        text[i * 3] = char('0' + fields[i] / 10);
        text[i * 3 + 1] = char('0' + fields[i] % 10);
    }
    out.append(text, sizeof text);
}

int64_t nsBeforeHundredth(int64_t nsOfDay, int32_t hundredth) {
    if (hundredth <= 0) return 0;
    // At or beyond midnight: midnight, where a waiting loop starts again.
    const int64_t target = std::min<int64_t>(int64_t(hundredth) * kHundredthNs, kDayNs);
    if (target <= nsOfDay) return 0;
    const int64_t wait = target - nsOfDay;
    // Further ahead than any wait reaches from a reading: the clock passed
    // midnight (or was set back) since the caller read it.
    return wait > kLongestWaitNs ? 0 : wait;
}

void hostSleepMs(int64_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        hooks().service();
        const int64_t left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        hooks().flushRecords();
        // One nap for the rest: a signal ends it (the platform's own threads
        // leave signals to this one), and so does a key at the terminal.  A
        // wake (a completion, or a signal's) is taken; the service step above
        // sees the signal.
        if (hooks().onTerminal()) {
            hooks().waitInput(int((left + 999999) / 1000000));
        } else {
            const timespec ts{time_t(left / kSecondNs), long(left % kSecondNs)};
            pollfd p{gWakeFd, POLLIN, 0};
            ::ppoll(&p, gWakeFd >= 0 ? 1 : 0, &ts, nullptr);
        }
        takeWake();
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
    return localNsOfDay(gHostClock->utcNs()) / 1000000;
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
    core::hooks().service();
    core::keyLoopBroken();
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
    core::hooks().service();
    // Right after keyPressed found no key: a key loop, which reads no clock,
    // so nothing it can see changes before a key (or a wake) comes.
    if (core::sleepInKeyLoop()) {
        core::hooks().service();
        return;
    }
    if (clock::isVirtual()) return;
    // Until the clock shows its next hundredth: it shows nothing finer.
    napThroughWakes(hundredthNow() + 1);
    core::hooks().service();
}

void releaseTimeSliceUntil(int32_t hundredth) {
    core::hooks().service();
    core::keyLoopBroken();
    if (clock::isVirtual()) return;
    napThroughWakes(hundredth);
    core::hooks().service();
}

void releaseTimeSliceUntilCompletion(int32_t hundredth) {
    core::hooks().service();
    core::keyLoopBroken();
    if (clock::isVirtual()) return;
    const bool completed = core::armCompletionWake();
    const int64_t now = localNsOfDay(gHostClock->utcNs());
    int32_t until = int32_t(now / kHundredthNs) + 1;
    // A bound beyond the next hundredth, and no completion since the last
    // such wait: sleep toward the bound until a completion comes.  A
    // signal's wake ends the run in the service step; a key at the terminal
    // only ends one nap.
    if (!completed && core::nsBeforeHundredth(now, hundredth) > core::nsBeforeHundredth(now, until) &&
        !core::takeWake()) {
        for (;;) {
            napToward(hundredth);
            if (core::takeWake()) {
                core::hooks().service();
                until = hundredthNow() + 1;
                break;
            }
            if (shows(hundredth)) {
                until = hundredth;
                break;
            }
            core::hooks().service();
        }
    }
    // On to the next hundredth after it, where the loop that looked every
    // hundredth looked next; the program looks at every request then.
    core::disarmCompletionWake();
    napThroughWakes(until);
    core::hooks().service();
}

namespace core {

void useHostClock(HostClock* host) {
    gHostClock = host ? host : &gSystemHostClock;
    gHostClockGeneration.fetch_add(1);
}

}  // namespace core

void delayMs(unsigned ms) {
    core::hooks().service();
    core::keyLoopBroken();
    if (clock::isVirtual())
        clock::advance(ms);
    else
        core::hostSleepMs(ms);
}

}  // namespace plat
