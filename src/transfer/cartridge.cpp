// SPDX-License-Identifier: MIT
// Waiting until every drive holds a cartridge (tape mode).
#include "console/console.h"
#include "state/state.h"
#include "scsi/scsi.h"
#include "timing/timing.h"
#include "transfer/transfer.h"

namespace {
// Polls the drives that take part with TEST UNIT READY, at about one second or more per round,
// until all of them are ready in the same round or 61 rounds have passed.
constexpr int kMaxPolls = 61;
}

void waitForCartridge() {
    for (int i = 0; i < 3; ++i) beep(1023, 127, 50);
    paintWindow(1, 24, 18, 24, 7, 0, 1, 1, " Insert Tape");
    drawBox(2, 13, 78, 22, 1, 7, 1);
    // The later reprogram broadcast relies on this patch; running buildTemplates in between would
    // put kReprogramFromBuffer back.
    for (uint8_t t = 0; t < kTargets; ++t)
        plat::memBytes(templateAt(t, 4), kTemplateSize)[kTplCdb + 1] = kReprogramWriteTape;

    for (int polls = 0;;) {
        int present = 0;
        int ready = 0;
        for (uint8_t id = 0; id < kTargets; ++id) {
            if (!takesPart(TargetTable.status[id])) continue;
            ++present;
            const bool isReady = runCommand(id, kOpTestUnitReady, 10) == plat::srb::kDone;
            if (isReady) ++ready;
            writeText("ID:");
            writeNumber(id);
            writeText(isReady ? " Drive is ready" : " Not ready");
            endLine();
        }
        waitHundredths(100);
        beep(1023, 127, 50);
        ++polls;
        // With no drive taking part, this compares 0 with 0 and returns after one round.
        if (ready == present) return;
        if (polls >= kMaxPolls) break;
    }
    writeText("Time over loading");
    endLine();
    endAtRow23();
}
