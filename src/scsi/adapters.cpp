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
    for (int i = 0; i < 16; ++i) writeText(std::string(1, printableChar(uint8_t(srbGet(currentSrb, uint8_t(first + i))))));
}

}  // namespace

void reportAdapter(uint8_t adapterIndex, uint8_t shownNumber) {
    selectSrb(0);
    for (int i = 0; i < int(kSrbSize); ++i) srbPut(currentSrb, uint8_t(i), 0);
    srbPut(currentSrb, 2, adapterIndex);
    postSrb(currentSrb);

    ElapsedHundredths clock;
    bool answered = true;
    while (srbGet(currentSrb, kSrbStatus) == kSrbPending) {
        if (clock.read() >= kInquiryBoundHundredths) {
            // Clearing the status byte makes the manager withdraw the request.
            srbPut(currentSrb, kSrbStatus, kSrbPending);
            answered = false;
            break;
        }
    }

    writeText("Number:");
    writeNumber(shownNumber > 0 ? shownNumber : srbGet(currentSrb, 8));
    writeText(" ID:");
    writeNumber(srbGet(currentSrb, 9));
    writeText(" ");
    writeField(10);
    writeText(" ");
    writeField(26);
    if (!answered) writeText(" (no answer)");
    endLine();
}

void reportAdapters() {
    writeText("Adapter information");
    endLine();
    reportAdapter(0, 0);
    const uint8_t count = uint8_t(srbGet(currentSrb, 8));
    if (count > 1) {
        writeText("Multi Adapter were deteted");
        endLine();
        for (int i = 0; i < count; ++i) reportAdapter(uint8_t(i), uint8_t(i + 1));
    }
}
