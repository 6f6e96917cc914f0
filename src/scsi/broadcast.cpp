// SPDX-License-Identifier: MIT
// The reprogram-start broadcast: one command to every taking-part drive at
// once, then polling until each has finished; and the per-drive status lines.
#include <algorithm>

#include "console/console.h"
#include "state/state.h"
#include "timing/elapsed.h"
#include "scsi/scsi.h"
#include "timing/timing.h"

namespace {

// The longest a broadcast waits for its drives: long enough for a drive that
// writes a reprogramming tape or rewinds one.  A drive still busy then is
// reported as failed.
constexpr int32_t kBroadcastBoundHundredths = 90000;  // 15 minutes
// The furthest a clock wait reaches from its reading, in hundredths.
constexpr int32_t kLongestWait = 32767;

// A drive's state in a broadcast starts as its status; once its command has
// ended it is one of these, which (as statuses of drives that do not take
// part) end its polling.
constexpr uint8_t kCompleted = 240;
constexpr uint8_t kFailed = 241;
static_assert(!takesPart(kCompleted) && !takesPart(kFailed));

void rewriteToSaveMode(uint8_t target) {
    uint8_t* wb = plat::memBytes(templateAt(target, 3), kTemplateSize);
    wb[kTplDataLength + 0] = 0;
    wb[kTplDataLength + 1] = 0;
    wb[kTplCdb + 0] = kOpWriteBuffer;
    wb[kTplCdb + 1] = kWriteBufferSave;
    wb[kTplCdb + 3] = 0;
    wb[kTplCdb + 4] = 0;
    wb[kTplCdb + 5] = 0;
    wb[kTplCdb + 7] = 0;
    wb[kTplCdb + 8] = 0;
}

std::string_view commandName(uint16_t opcode) {
    switch (opcode) {
    case kOpTestUnitReady: return "Test_Unit_Ready";
    case kOpRewind: return "Rewind";
    case kOpInquiry: return "Inquiry";
    case kOpWriteBuffer: return "Write_Buffer";
    case kOpLoadUnload: return "Unloading";
    case kOpReprogram: return "Reprogram start";
    default: return "SCSI_command";
    }
}

}  // namespace

uint16_t broadcastCommand(uint16_t opcode) {
    uint8_t state[kTargets];
    bool started[kTargets];
    uint8_t sent[kTargets];
    for (uint8_t i = 0; i < kTargets; ++i) {
        state[i] = TargetTable.status[i];
        started[i] = false;
        sent[i] = uint8_t(opcode);
        if (opcode == kOpReprogram && (TargetTable.modelCode[i] == 4 || TargetTable.modelCode[i] == 6)) {
            sent[i] = kOpWriteBuffer;
            rewriteToSaveMode(i);
        }
    }

    ElapsedHundredths clock;
    int working = 0;  // drives whose command had not ended after the last cycle
    for (bool firstCycle = true;; firstCycle = false) {
        // Every post happens in the first cycle without a pause; after that
        // the processor is given back once per cycle while the drives work:
        // until one of them is done or the bound is reached (a bound beyond
        // the longest clock wait: that far, then again), or for a hundredth
        // once none is left.
        if (!firstCycle) {
            if (working > 0)
                plat::releaseTimeSliceUntilCompletion(
                    clock.last + std::min(kBroadcastBoundHundredths - clock.total, kLongestWait));
            else
                plat::releaseTimeSlice();
        }
        int pending = 0;
        for (uint8_t i = 0; i < kTargets; ++i) {
            if (!takesPart(state[i])) continue;
            ++pending;
            selectSrb(i);
            const uint16_t st = srbGet(currentSrb, plat::srb::kStatus);
            if (!started[i] && st == plat::srb::kPending) {
                started[i] = true;
                srbPut(currentSrb, plat::srb::kStatus, plat::srb::kPending);
                loadCommand(i, sent[i]);
                postSrb(currentSrb);
            }
            if (st > plat::srb::kDone) {
                captureSense(i);
                state[i] = kFailed;
            }
            if (st == plat::srb::kDone) state[i] = kCompleted;
            if (st != plat::srb::kPending) srbPut(currentSrb, plat::srb::kStatus, plat::srb::kPending);
        }
        if (pending == 0) break;
        if (clock.read() >= kBroadcastBoundHundredths) {
            for (uint8_t i = 0; i < kTargets; ++i) {
                if (!takesPart(state[i])) continue;
                // Clearing the status byte withdraws the request.
                selectSrb(i);
                srbPut(currentSrb, plat::srb::kStatus, plat::srb::kPending);
                TargetTable.senseText[i] = "Time over";
                state[i] = kFailed;
            }
        }
        working = 0;
        for (uint8_t i = 0; i < kTargets; ++i) working += takesPart(state[i]) ? 1 : 0;
    }

    uint16_t mask = 0;
    for (uint8_t i = 0; i < kTargets; ++i) {
        if (takesPart(TargetTable.status[i]) && state[i] == kFailed) mask = uint16_t(mask | (1u << i));
    }
    return mask;
}

void showCommandStatus(uint16_t phase, uint16_t mask, uint16_t opcode) {
    for (uint8_t i = 0; i < kTargets; ++i) {
        if (!takesPart(TargetTable.status[i])) continue;
        const int16_t row = int16_t(TargetTable.order[i] + 13);
        paintWindow(4, row, 77, row, 0, 7, 0, 1, "ID:");
        writeNumber(i);
        writeText(" ");
        writeText(commandName(opcode));
        if (phase == 1) {
            if (mask & (1u << i)) {
                // A drive not ready yet stays in: the cartridge wait asks again.
                const StatusLine line{writeText, nullptr};
                if (opcode == kOpTestUnitReady)
                    showFailure(i, line);
                else
                    markFailed(i, FailureTone::Sweep, line);
            } else {
                writeText(" good");
            }
        }
        waitHundredths(50);
    }
}
