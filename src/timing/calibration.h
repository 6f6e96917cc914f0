// SPDX-License-Identifier: MIT
// The arithmetic and the report of the CPU speed calibration, apart from the
// clock loop that gathers passes and time, so that both can be checked for
// any figures.
#pragma once

#include <cstdint>

struct CalibrationFigures {
    int64_t total;  // 65,535 per pass
    int32_t value;  // total / time, truncated, at most INT32_MAX
};

// time must be at least 1 (the measurement makes it at least 101).
CalibrationFigures calibrationFigures(int64_t passes, int32_t time);

// Steps after the clock loop: the warning for too many passes, the report
// line, the pause of 1.5 seconds; returns the calibration value.
int32_t finishCalibration(int64_t passes, int32_t time);

// The scratch counter that the calibration body and the spin add to; its
// value means nothing to the program (tests read it to count iterations).
uint32_t scratchCounterValue();
