// SPDX-License-Identifier: MIT
// The firmware changer loop: welcome, first scan and confirmation, image
// check, then cycles of scan, transfer, reprogram start and the mode's
// finishing work, each ending in the menu.
#include "console/console.h"
#include "discovery/discovery.h"
#include "state/state.h"
#include "image/image.h"
#include "scsi/scsi.h"
#include "timing/timing.h"
#include "transfer/transfer.h"

namespace {

void clearScreen() { paintWindow(1, 1, 80, 24, 0, 7, 0, 1, ""); }
void drawWorkBox() { drawBox(2, 13, 78, 22, 1, 7, 1); }
void drawQuestionBox() { drawBox(10, 7, 70, 11, 3, 7, 1); }
void showModeField() { paintWindow(61, 24, 78, 24, 3, 0, 0, 1, modeLabel.view()); }

void broadcastTriple(uint16_t opcode) {
    showCommandStatus(0, 0, opcode);
    const uint16_t mask = broadcastCommand(opcode);
    showCommandStatus(1, mask, opcode);
}

void writeId(uint8_t id) {
    writeText(" ID:");
    writeNumber(id);
}

// A drive's identity as the report shows it: with long inquiry, the extra
// bytes follow after a blank.
std::string shownIdentity(std::string_view identity, std::string_view extra) {
    std::string shown(identity);
    if (Settings.modeFlags & kModeLongInquiry) {
        shown += ' ';
        shown += extra;
    }
    return shown;
}

std::string identityBefore(uint8_t id) {
    return shownIdentity(TargetTable.identBefore[id].view(), TargetTable.extraBefore[id].view());
}

// The drives this cycle's scan found go to the run record; a drive the
// opening scan showed for confirmation and this scan did not find takes no
// part in the cycle: it is left out.
void noteCycleDrives(const std::string (&confirmed)[kTargets]) {
    for (uint8_t id = 0; id < kTargets; ++id) {
        if (takesPart(TargetTable.status[id])) {
            plat::noteDriveFound(id, identityBefore(id));
        } else if (!confirmed[id].empty()) {
            plat::DriveResult r;
            r.id = id;
            r.before = confirmed[id];
            r.result = "left out";
            r.basis = plat::ResultBasis::NotInScan;
            plat::noteDriveResult(r);
        }
    }
    plat::noteScanEnded();
}

// Tape mode gives no report on the screen: a drive that got through every
// status line good has made its tape; one marked failed has not.
void noteTapeResults() {
    for (uint8_t id = 0; id < kTargets; ++id) {
        const uint8_t status = TargetTable.status[id];
        if (status == kStatusAbsent) continue;
        const std::string before = identityBefore(id);
        plat::DriveResult r;
        r.id = id;
        r.before = before;
        r.result = takesPart(status) ? "Good" : "Fail";
        r.basis = plat::ResultBasis::TapeStatusLines;
        plat::noteDriveResult(r);
    }
}

}  // namespace

void showReprogramWarning() {
    writeText("Warning!");
    endLine();
    writeText("       Wait for reprograming");
    endLine();
    writeText("       Do not touch the drive until 3 LEDs blink");
    endLine();
    for (int n = 30; n >= 1; --n) {
        paintWindow(1, 24, 18, 24, 3, 0, 0, 1, " Wait ... " + std::to_string(n));
        if (n == 7) sweepUp(1000, 100, 2000);
        waitHundredths(100);
    }
}

void writeResultReport() {
    const bool longInquiry = (Settings.modeFlags & kModeLongInquiry) != 0;
    for (uint8_t id = 0; id < kTargets; ++id) {
        const uint8_t status = TargetTable.status[id];
        if (status == kStatusAbsent) continue;
        writeId(id);
        const std::string before = identityBefore(id);
        const std::string after =
            shownIdentity(TargetTable.identAfter[id].view(), TargetTable.extraAfter[id].view());
        plat::DriveResult noted;
        noted.id = id;
        noted.before = before;
        if (!takesPart(status)) {
            writeText(" Fail, error code: ");
            writeText(TargetTable.senseText[id].view());
            endLine();
            noted.result = "Fail";
            noted.basis = plat::ResultBasis::MarkedFailed;
            plat::noteDriveResult(noted);
            continue;
        }
        noted.haveAfter = true;
        if (!TargetTable.identAfter[id].empty()) noted.after = after;
        writeText(" ");
        writeText(TargetTable.identBefore[id].view());
        if (longInquiry) {
            writeText(" ");
            writeText(TargetTable.extraBefore[id].view());
        }
        writeText(" -> ");
        writeText(TargetTable.identAfter[id].view());
        if (longInquiry) {
            writeText(" ");
            writeText(TargetTable.extraAfter[id].view());
        }
        // A drive that the first scan did not find received no firmware,
        // whatever it answers now; one that no longer answers failed too.
        if (TargetTable.identBefore[id].empty() || TargetTable.identAfter[id].empty()) {
            writeText(" Fail");
            noted.result = "Fail";
            noted.basis = TargetTable.identBefore[id].empty() ? plat::ResultBasis::NotFoundBefore
                                                              : plat::ResultBasis::NoAnswerAfter;
        } else if (TargetTable.identAfter[id] != TargetTable.identBefore[id]) {
            writeText(" Good");
            noted.result = "Good";
            noted.basis = plat::ResultBasis::IdentityChanged;
        } else if (longInquiry && TargetTable.extraAfter[id] != TargetTable.extraBefore[id]) {
            writeText(" Good");
            noted.result = "Good";
            noted.basis = plat::ResultBasis::ExtraChanged;
        } else {
            writeText(" Changeless");
            noted.result = "Changeless";
            noted.basis = plat::ResultBasis::IdentitySame;
        }
        endLine();
        plat::noteDriveResult(noted);
    }
}

void runFirmwareChanger() {
    const bool tapeMode = (Settings.modeFlags & kModeTape) != 0;
    const bool scsiMode = (Settings.modeFlags & kModeScsi) != 0;

    clearScreen();
    drawBox(20, 1, 60, 3, 3, 7, 1);
    writeText("     Welcome to QUENDA ver ");
    writeText("3a20");
    drawWorkBox();
    clearIdentities(1);
    scanTargets(1);
    // Only a real answer goes on: Y (Enter alone is the default) continues,
    // N (".", Esc) stops, and anything else asks the same question again.
    for (;;) {
        drawQuestionBox();
        writeText("The following is target drive Inquiry");
        endLine();
        writeText("Continue");
        const std::string answer = askYesNo("y");
        if (answer == "Y") break;
        if (answer == "N") {
            plat::noteDeclined();
            endAtRow23();
        }
    }
    // The drives the user confirmed.
    std::string confirmed[kTargets];
    for (uint8_t id = 0; id < kTargets; ++id)
        if (takesPart(TargetTable.status[id])) confirmed[id] = identityBefore(id);
    drawQuestionBox();
    fillImageBuffers(0);
    checkImageFile();

    for (int cycle = 1;; ++cycle) {
        plat::noteCycle(cycle);
        paintWindow(1, 24, 18, 24, 2, 0, 0, 1, " Change Firmware");
        paintWindow(21, 24, 38, 24, 3, 0, 0, 1, unitLabel.view());
        showModeField();
        drawWorkBox();
        clearIdentities(1);
        scanTargets(1);
        noteCycleDrives(confirmed);
        if (tapeMode) waitForCartridge();
        drawWorkBox();
        if (tapeMode) writeTapeImage();
        if (scsiMode) downloadImage();
        broadcastTriple(kOpReprogram);
        if (tapeMode) {
            broadcastTriple(kOpRewind);
            broadcastTriple(kOpLoadUnload);
            if (!scsiMode) noteTapeResults();
        }
        if (scsiMode) {
            drawWorkBox();
            showReprogramWarning();
            drawWorkBox();
            sendBusDeviceReset(1);
            scanTargets(2);
            drawWorkBox();
            writeResultReport();
        }
        beep(1023, 127, 50);
        paintWindow(41, 24, 58, 24, 1, 7, 1, 1, " Finished");
        selectNumber(2, 0, 9, "Push 0..9 key");
        clearScreen();
        showModeField();
        drawBox(20, 1, 60, 5, 2, 2, 1);
        writeText(" === Wellcome to Firmware Changer ===");
        endLine();
        writeText("     [0] Write Firmware again");
        endLine();
        writeText("     [9] Quit");
        const int16_t choice = selectNumber(1, 0, 9, "");
        drawWorkBox();
        if (choice != 0) {
            clearScreen();
            return;
        }
        sendBusDeviceReset(1);
    }
}
