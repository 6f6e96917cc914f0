// SPDX-License-Identifier: MIT
// Elapsed clock time in hundredths for the bounded waits of the command
// layer, carried across midnight.
#pragma once

#include <cstdint>

#include "timing/timing.h"

struct ElapsedHundredths {
    int32_t last = hundredthsSinceMidnight();
    int32_t total = 0;

    // Reads the clock once and returns the hundredths since construction.
    int32_t read() {
        const int32_t now = hundredthsSinceMidnight();
        // The time of day starts again at 0 at midnight (8,640,000 per day).
        total += now >= last ? now - last : now + 8640000 - last;
        last = now;
        return total;
    }
};
