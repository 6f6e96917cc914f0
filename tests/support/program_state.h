// SPDX-License-Identifier: MIT
// The program's shared state as the run sequence leaves it before its first
// SCSI request, for tests and benchmarks that drive the program's parts
// in process: the command line's defaults, and the heap blocks.
#pragma once

#include "platform/services.h"
#include "state/state.h"

namespace support {

// Settings as the command line's defaults leave them, on adapter 1.
inline void defaultSettings() {
    resetProgramState();
    Settings.adapterNo = 1;
    Settings.senseLength = 19;
    Settings.inquiryLength = 36;
    Settings.targetId = 7;
}

// The heap blocks, in the order the run sequence takes them.
inline void takeBlocks() {
    for (int i = kTargets - 1; i >= 0; --i) ImageBuffers[i] = plat::heapAlloc(kImageBufferSize);
    for (int i = kTargets - 1; i >= 0; --i) srbs[i] = plat::heapAlloc(plat::srb::kSize);
    AspiLink = plat::heapAlloc(kAspiLinkSize);
    commandTemplates = plat::heapAlloc(kTemplatesSize);
    InquiryData = plat::heapAlloc(kInquiryDataSize);
}

}  // namespace support
