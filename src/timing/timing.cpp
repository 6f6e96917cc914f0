// SPDX-License-Identifier: MIT
// Waits on the DOS clock in hundredths of a second, the CPU speed
// calibration behind the calibrated busy wait, and the speaker tones.
#include "timing/timing.h"

#include <cstdint>
#include <limits>

#include "console/console.h"
#include "state/state.h"
#include "platform/services.h"
#include "timing/calibration.h"

namespace {

// Every iteration of the calibration body and of the spin reads and writes
// this counter in memory, so that no iteration can be dropped.  Unsigned, so
// that it may wrap.
volatile uint32_t scratchCounter = 0;

constexpr int32_t kBodyLast = 65535;        // the body runs 0..65,535: 65,536 iterations
constexpr int64_t kCountedPerPass = 65535;  // but counts 65,535 per pass
constexpr int64_t kWarnPasses = 32767;
constexpr int32_t kMeasureTime = 100;  // the loop ends above one second
constexpr int kSpinPasses = 20;
constexpr unsigned kSweepToneMs = 47;
constexpr unsigned kSweepGapMs = 31;

// Both loops have the same shape: a 32-bit counter from 0 that is compared
// with the last value on every iteration.  The comparison comes after the
// body, so that a last value of INT32_MAX never steps the counter past it.
void calibrationBody() {
    for (int32_t i = 0;; ++i) {
        scratchCounter = scratchCounter + 1;
        if (i == kBodyLast) break;
    }
}

void spinPass(int32_t last) {
    if (last < 0) return;
    for (int32_t i = 0;; ++i) {
        scratchCounter = scratchCounter + 1;
        scratchCounter = scratchCounter + 1;
        if (i == last) break;
    }
}

void sweepTone(uint16_t frequency) {
    plat::toneOn(frequency);
    plat::delayMs(kSweepToneMs);
    plat::toneOff();
    plat::delayMs(kSweepGapMs);
}

}  // namespace

uint32_t scratchCounterValue() { return scratchCounter; }

int32_t hundredthsSinceMidnight() {
    const plat::TimeOfDay t = plat::timeOfDay();
    const uint32_t sum = uint32_t(t.hour) * 360000u + uint32_t(t.minute) * 6000u + uint32_t(t.second) * 100u +
                         uint32_t(t.hundredths);
    return int32_t(sum);  // 0..8,639,999 for a valid time of day
}

void waitHundredths(int16_t n) {
    if (n == 0) return;
    int32_t start = hundredthsSinceMidnight();
    int32_t t = start;
    // A negative n is already reached by the first reading, whatever the
    // loop would read next.
    while (start + n > t) {
        // The platform may sleep until the reading that can end the wait.
        plat::releaseTimeSliceUntil(start + n);
        t = hundredthsSinceMidnight();
        if (t < start) start = t;  // the clock passed midnight
    }
}

CalibrationFigures calibrationFigures(int64_t passes, int32_t time) {
    // Up to 32,768 passes the total fits 32 bits and the figures are those of
    // 32-bit arithmetic.  Beyond that the total is kept as the 64-bit product
    // (and printed so), and the quotient, formed in 64 bits, is limited to the
    // largest signed 32-bit value: the count stays a usable spin length.
    const int64_t total = kCountedPerPass * passes;
    int64_t value = total / time;
    if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
    return {total, int32_t(value)};
}

int32_t finishCalibration(int64_t passes, int32_t time) {
    if (passes > kWarnPasses) {
        writeText("Can not measure CPU Speed");
        endLine();
    }
    const CalibrationFigures figures = calibrationFigures(passes, time);
    writeText("Measure value:");
    writeNumber(figures.value);
    writeText(" total:");
    writeNumber(figures.total);
    writeText(" loop:");
    writeNumber(passes);
    writeText(" time:");
    writeNumber(time);
    endLine();
    waitHundredths(150);
    return figures.value;
}

namespace {

BusyLoopWatch* gBusyLoopWatch = nullptr;

// Tells the watch, if any, that a busy loop runs while it lives.
class Watched {
public:
    explicit Watched(BusyLoop loop) : loop_(loop) {
        if (gBusyLoopWatch) gBusyLoopWatch->begin(loop_);
    }
    ~Watched() {
        if (gBusyLoopWatch) gBusyLoopWatch->end(loop_);
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

private:
    BusyLoop loop_;
};

}  // namespace

void watchBusyLoops(BusyLoopWatch* watch) { gBusyLoopWatch = watch; }

int32_t measureCpuSpeed() {
    Watched watched(BusyLoop::Calibration);
    int32_t t0 = hundredthsSinceMidnight();
    int64_t passes = 0;
    int32_t t = t0;
    do {
        ++passes;
        calibrationBody();
        t = hundredthsSinceMidnight();
        if (t < t0) t0 = t;  // the clock passed midnight
    } while (t - t0 <= kMeasureTime);
    return finishCalibration(passes, t - t0);
}

void spinCalibrated() {
    Watched watched(BusyLoop::Spin);
    for (int pass = 1; pass <= kSpinPasses; ++pass) spinPass(calibrationCount);
}

void beep(uint16_t frequency, uint16_t milliseconds, int16_t pauseHundredths) {
    plat::toneOn(frequency);
    plat::delayMs(milliseconds);
    plat::toneOff();
    waitHundredths(pauseHundredths);
}

void sweepUp(uint16_t stepA, uint16_t stepB, uint16_t limit) {
    uint16_t f = 0;
    do {
        f = uint16_t(f + stepA + stepB);
        sweepTone(f);
    } while (f <= limit);
}

void sweepDown(uint16_t start, uint16_t step, uint16_t stop) {
    uint16_t f = start;
    do {
        f = uint16_t(f - step);
        sweepTone(f);
    } while (f >= stop);
}
