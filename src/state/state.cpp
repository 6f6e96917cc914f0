// SPDX-License-Identifier: MIT
#include "state/state.h"

// Holds the storage for the globals that the subsystems share; resetProgramState assigns each one
// its start value by name, so a global added here needs a line there too.
SettingsRecord Settings;
TargetTableRecord TargetTable;
plat::FarPtr chosenBuffer;
plat::FarPtr currentSrb;
plat::FarPtr AspiLink;
plat::FarPtr srbs[kTargets];
plat::FarPtr commandTemplates;
plat::FarPtr InquiryData;
plat::FarPtr ImageBuffers[kTargets];
BoundedString<18> modeLabel;
BoundedString<18> unitLabel;
plat::DosFile imageFile;
int32_t calibrationCount = 0;

void resetProgramState() {
    Settings = SettingsRecord{};
    TargetTable = TargetTableRecord{};
    chosenBuffer = {};
    currentSrb = {};
    AspiLink = {};
    for (auto& p : srbs) p = {};
    commandTemplates = {};
    InquiryData = {};
    for (auto& p : ImageBuffers) p = {};
    // Only the length drops to 0; view() then no longer reaches the old characters.
    modeLabel.clear();
    unitLabel.clear();
    imageFile = plat::DosFile{};
    calibrationCount = 0;
}
