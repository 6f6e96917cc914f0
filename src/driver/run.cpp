// SPDX-License-Identifier: MIT
// The program's entry: console set-up, the start-up report, the heap blocks,
// the banner, the settings and the fixed sequence up to the firmware changer,
// then the release of the blocks.
#include <cstdint>
#include <string>

#include "console/console.h"
#include "discovery/discovery.h"
#include "driver/driver.h"
#include "state/state.h"
#include "image/image.h"
#include "platform/services.h"
#include "scsi/scsi.h"
#include "timing/timing.h"
#include "transfer/transfer.h"

namespace {

constexpr const char* kVersion = "3a20";
// The second banner line: ten blanks, then this notice of 67 characters that
// begins with 26 blanks.
const std::string kNotice = std::string(26, ' ') + "(C) ORVA firmware changer for DDS drives.";

// Buffer 6 is taken first and buffer 0 last because checkBufferContinuity measures from the start
// of 6 to the end of 0 and expects one unbroken run. Another order here would make that check end
// the program.
void takeHeapBlocks() {
    for (int entry = kTargets - 1; entry >= 0; --entry) ImageBuffers[entry] = plat::heapAlloc(kImageBufferSize);
    for (int id = kTargets - 1; id >= 0; --id) srbs[id] = plat::heapAlloc(plat::srb::kSize);
    AspiLink = plat::heapAlloc(kAspiLinkSize);
    commandTemplates = plat::heapAlloc(kTemplatesSize);
    InquiryData = plat::heapAlloc(kInquiryDataSize);
}

// Gives the blocks back in exactly the reverse order of takeHeapBlocks, with the same sizes; a
// block added there needs its counterpart here.
void releaseHeapBlocks() {
    plat::heapRelease(InquiryData, kInquiryDataSize);
    plat::heapRelease(commandTemplates, kTemplatesSize);
    plat::heapRelease(AspiLink, kAspiLinkSize);
    for (int id = 0; id < kTargets; ++id) plat::heapRelease(srbs[id], plat::srb::kSize);
    for (int entry = 0; entry < kTargets; ++entry) plat::heapRelease(ImageBuffers[entry], kImageBufferSize);
}

}  // namespace

void reportDiskAndMemory() {
    writeText("Disk size:");
    plat::writeInt(plat::diskSize(), 9);
    writeText(" bytes");
    endLine();
    writeText("Free area:");
    plat::writeInt(plat::diskFree(), 9);
    writeText(" bytes");
    endLine();
    writeText("Acquired  Memory :");
    writeNumber(kRequiredMemory);
    endLine();
    // Must be read before takeHeapBlocks, or the blocks themselves would count as missing memory.
    // On a shortage the remaining figure is printed as a negative number before the program ends.
    const int64_t freeHeap = plat::heapFreeTotal();
    writeText("Remaining Memory :");
    writeNumber(freeHeap - kRequiredMemory);
    endLine();
    if (freeHeap < kRequiredMemory) {
        writeText("Not enough memory");
        endLine();
        plat::exitProgram(0);
    }
}

int quendaMain() {
    plat::setDirectVideo(false);
    paintWindow(1, 1, 80, 24, 0, 7, 0, 1, "");
    reportDiskAndMemory();
    takeHeapBlocks();
    writeText("Welcome to ORVA DDS QUENDA version ");
    writeText(kVersion);
    endLine();
    writeText(std::string(10, ' '));
    printClipped(kNotice);
    // Ends the program itself on a missing or invalid parameter, so the steps below can rely on
    // complete settings.
    parseCommandLine();
    plat::noteRunSettings(Settings.adapterNo, Settings.fileName.view());
    plat::noteRunModes((Settings.modeFlags & kModeTape) != 0, (Settings.modeFlags & kModeScsi) != 0);
    buildLabels();
    linkAspi();
    reportAdapters();
    buildAllTemplates();
    resetAllSrbs();
    clearIdentities(1);
    calibrationCount = measureCpuSpeed();
    // Ends the program when the buffers are not adjacent, so this stands before any firmware work.
    checkBufferContinuity();
    waitHundredths(100);
    runFirmwareChanger();
    // Reached only when the firmware changer returns; an end through plat::exitProgram does not
    // pass here.
    releaseHeapBlocks();
    return 0;
}
