// SPDX-License-Identifier: MIT
// The host adapter report at start-up.
#include "console/console.h"
#include "state/state.h"
#include "timing/elapsed.h"
#include "scsi/scsi.h"

namespace {

// A manager that never completes the inquiry must not hang the start-up:
// after this long the line is shown from whatever the block holds.
constexpr int32_t kInquiryBoundHundredths = 500;

void writeField(uint8_t first) {
    for (int i = 0; i < plat::srb::kIdLength; ++i)
        writeText(std::string(1, printableChar(uint8_t(srbGet(currentSrb, uint8_t(first + i))))));
}

}  // namespace

void reportAdapter(uint8_t adapterIndex, uint8_t shownNumber) {
    selectSrb(0);
    for (int i = 0; i < int(plat::srb::kSize); ++i) srbPut(currentSrb, uint8_t(i), 0);
    // The command byte stays 0: plat::srb::kHostAdapterInquiry.
    srbPut(currentSrb, plat::srb::kAdapter, adapterIndex);
    postSrb(currentSrb);

    ElapsedHundredths clock;
    bool answered = true;
    while (srbGet(currentSrb, plat::srb::kStatus) == plat::srb::kPending) {
        if (clock.read() >= kInquiryBoundHundredths) {
            // Clearing the status byte makes the manager withdraw the request.
            srbPut(currentSrb, plat::srb::kStatus, plat::srb::kPending);
            answered = false;
            break;
        }
    }

    writeText("Number:");
    writeNumber(shownNumber > 0 ? shownNumber : srbGet(currentSrb, plat::srb::kAdapterCount));
    writeText(" ID:");
    writeNumber(srbGet(currentSrb, plat::srb::kAdapterScsiId));
    writeText(" ");
    writeField(plat::srb::kManagerId);
    writeText(" ");
    writeField(plat::srb::kAdapterId);
    if (!answered) writeText(" (no answer)");
    endLine();
}

void reportAdapters() {
    writeText("Adapter information");
    endLine();
    reportAdapter(0, 0);
    const uint8_t count = uint8_t(srbGet(currentSrb, plat::srb::kAdapterCount));
    if (count > 1) {
        writeText("Multi Adapter were deteted");
        endLine();
        for (int i = 0; i < count; ++i) reportAdapter(uint8_t(i), uint8_t(i + 1));
    }
}
