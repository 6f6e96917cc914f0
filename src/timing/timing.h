// SPDX-License-Identifier: MIT
// Clock delays, CPU calibration and tones.
#pragma once

#include <cstdint>

int32_t hundredthsSinceMidnight();
void waitHundredths(int16_t n);
int32_t measureCpuSpeed();
void spinCalibrated();
// The busy loops, the CPU speed calibration (its report line and pause
// included) and a calibrated spin.  Benchmarks time them: a watch, when set,
// is told as each one begins and ends (nullptr: none).
enum class BusyLoop { Calibration, Spin };
struct BusyLoopWatch {
    virtual ~BusyLoopWatch() = default;
    virtual void begin(BusyLoop loop) = 0;
    virtual void end(BusyLoop loop) = 0;
};
void watchBusyLoops(BusyLoopWatch* watch);
void beep(uint16_t frequency, uint16_t milliseconds, int16_t pauseHundredths);
void sweepUp(uint16_t stepA, uint16_t stepB, uint16_t limit);
void sweepDown(uint16_t start, uint16_t step, uint16_t stop);
