// SPDX-License-Identifier: MIT
// One SCSI command on one drive with polling, the sense summary of a failed
// command and how a drive's status line shows it, and the device resets.
#include "console/console.h"
#include "state/state.h"
#include "scsi/scsi.h"
#include "timing/timing.h"

// Runs SCSI commands and device resets through the request block in currentSrb, which selectSrb
// sets to one target's block. runCommand loads the target's template, posts the block and reads
// its status every 10 hundredths of a second; retries of 10 allows 11 reads, about 1.1 seconds,
// and 0 still allows one. On success it clears the target's sense text, otherwise captureSense
// fills it for showFailure and markFailed to show. InquiryData is zeroed first so that an old
// answer cannot pass for a new one.
uint16_t runCommand(uint8_t target, uint8_t opcode, uint16_t retries) {
    uint8_t* inquiry = plat::memBytes(InquiryData, kInquiryDataSize);
    for (uint32_t i = 0; i < kInquiryDataSize; ++i) inquiry[i] = 0;

    loadCommand(target, opcode);
    postSrb(currentSrb);

    uint32_t polls = 0;
    uint16_t status = 0;
    do {
        waitHundredths(10);
        ++polls;
        status = srbGet(currentSrb, plat::srb::kStatus);
    } while (status == plat::srb::kPending && polls <= retries);

    if (status == plat::srb::kDone) {
        TargetTable.senseText[target].clear();
    } else {
        captureSense(target);
    }
    const uint16_t result = status == plat::srb::kPending ? kCommandTimedOut : status;
    // Clearing the status byte of a request still in progress makes the
    // manager withdraw it, so that a late completion cannot reach the next
    // command loaded into this block.
    selectSrb(target);
    srbPut(currentSrb, plat::srb::kStatus, plat::srb::kPending);
    return result;
}

void captureSense(uint8_t target) {
    selectSrb(target);
    // The sense bytes directly follow the CDB, so their place moves with its length: a 10-byte CDB
    // puts them 4 bytes further on than a 6-byte one.
    const uint8_t base = uint8_t(plat::srb::kCdb + srbGet(currentSrb, plat::srb::kCdbLength));
    BoundedString<12>& text = TargetTable.senseText[target];
    text = hexByte(uint8_t(srbGet(currentSrb, uint8_t(base + plat::srb::kSenseKey))));
    text.append("-");
    text.append(hexByte(uint8_t(srbGet(currentSrb, uint8_t(base + plat::srb::kSenseCode)))));
    text.append(":");
    text.append(hexByte(uint8_t(srbGet(currentSrb, uint8_t(base + plat::srb::kSenseQualifier)))));
    text.append("-");
    text.append(hexByte(uint8_t(srbGet(currentSrb, uint8_t(base + plat::srb::kSenseSpecific)))));
}

void showFailure(uint8_t target, StatusLine line) {
    constexpr std::string_view kFail = " fail ";
    const std::string_view sense = TargetTable.senseText[target].view();
    // Checking the sum before adding anything keeps half a failure text off the line; an
    // 11-character sense text needs 17.
    if (line.fits && !line.fits(kFail.size() + sense.size())) return;
    line.add(kFail);
    line.add(sense);
}

void markFailed(uint8_t target, FailureTone tone, StatusLine line) {
    showFailure(target, line);
    TargetTable.status[target] = kStatusFailed;
    if (tone == FailureTone::Sweep) {
        // The step is taken before each tone, so this sounds 21 tones, from 1950 down to 950.
        sweepDown(2000, 50, 1000);
    } else {
        beep(255, 127, 50);
    }
    waitHundredths(300);
}

void resetDevice(uint8_t target) {
    resetSrb(target);
    srbPut(currentSrb, plat::srb::kCommand, plat::srb::kResetDevice);
    srbPut(currentSrb, plat::srb::kStatus, plat::srb::kPending);
    postSrb(currentSrb);
    spinCalibrated();
    for (int i = 0; i < 6; ++i) {
        if (srbGet(currentSrb, plat::srb::kStatus) != plat::srb::kPending) break;
    }
    // loadCommand does not write the command byte, so without this the next command would go out
    // as another device reset.
    resetSrb(target);
}

void resetTargets(uint8_t id) {
    // 7 lies past the last drive ID, 6, and stands for all drives.
    if (id == 7) {
        for (uint8_t t = 0; t < kTargets; ++t) resetDevice(t);
    } else {
        resetDevice(id);
    }
}

void sendBusDeviceReset(uint8_t longWait) {
    if (Settings.modeFlags & kModeNoBusReset) return;
    const int seconds = longWait == 1 ? 10 : 3;
    writeText("Send Bus_device_reset to ");
    if (Settings.targetId == 7) {
        writeText("All device");
    } else {
        writeText("ID");
        writeNumber(Settings.targetId);
    }
    writeText(" !");
    endLine();
    beep(127, 63, 10);
    resetTargets(Settings.targetId);
    writeText("Wait ");
    writeNumber(seconds);
    writeText(" seconds ");
    for (int i = 0; i < seconds; ++i) {
        waitHundredths(100);
        writeText(".");
    }
    endLine();
}
