// SPDX-License-Identifier: MIT
// Command templates: seven prepared commands per SCSI ID, patched and
// copied into the target's request block before each command.
#include "state/state.h"
#include "scsi/scsi.h"

namespace {

// Keeps seven 22-byte command templates for each target and turns one into a request.
// buildTemplates lays down the fixed parts, bindSlotBuffer and setWriteBufferWindow patch the
// buffer, length and offset, and loadCommand copies the chosen slot into the target's request
// block, which runCommand then posts. resetSrb must have prepared that block first, because
// loadCommand leaves the command, adapter, target and sense-length bytes alone.
constexpr int kSlotBytes = kTemplateSize * kTemplatesPerTarget;  // 154 per target

uint8_t* tpl(uint8_t target, uint8_t slot) { return plat::memBytes(templateAt(target, slot), kTemplateSize); }

}  // namespace

// These numbers must agree with the literal slots in buildTemplates and setWriteBufferWindow, and
// with slot 4 in waitForCartridge.
uint8_t slotForOpcode(uint8_t opcode) {
    switch (opcode) {
    case kOpTestUnitReady: return 0;
    case kOpRewind: return 1;
    case kOpInquiry: return 2;
    case kOpWriteBuffer: return 3;
    case kOpReprogram: return 4;
    case kOpUnused: return 5;
    case kOpLoadUnload: return 6;
    default: return 5;  // no caller passes another opcode; the empty slot is never sent
    }
}

plat::FarPtr templateAt(uint8_t target, uint8_t slot) {
    // Target 2, slot 3 starts 2 * 154 + 3 * 22 = 374 bytes into the table. Only the offset moves,
    // so the whole table must lie within one segment.
    return plat::FarPtr{uint16_t(commandTemplates.offset + target * kSlotBytes + slot * kTemplateSize),
                        commandTemplates.segment};
}

void bindSlotBuffer(uint8_t target, uint8_t opcode, uint8_t bufferIndex) {
    // Indexes 0 to 6 select an image buffer, 7 or above the inquiry buffer.
    chosenBuffer = bufferIndex < 7 ? ImageBuffers[bufferIndex] : InquiryData;
    uint8_t* t = tpl(target, slotForOpcode(opcode));
    // The pointer is stored low byte first, offset before segment: offset 0x1234 becomes 34 12.
    t[kTplBufferPtr + 0] = uint8_t(chosenBuffer.offset & 0xFF);
    t[kTplBufferPtr + 1] = uint8_t(chosenBuffer.offset >> 8);
    t[kTplBufferPtr + 2] = uint8_t(chosenBuffer.segment & 0xFF);
    t[kTplBufferPtr + 3] = uint8_t(chosenBuffer.segment >> 8);
}

void buildTemplates(uint8_t target) {
    uint8_t* all = plat::memBytes(templateAt(target, 0), kSlotBytes);
    // Zeroing also discards earlier patches, and it supplies slot 0's opcode, since TEST UNIT
    // READY is 0x00.
    for (int i = 0; i < kSlotBytes; ++i) all[i] = 0;

    tpl(target, 0)[kTplCdbLength] = 6;
    tpl(target, 0)[kTplFlags] = 0;

    tpl(target, 1)[kTplCdbLength] = 6;
    tpl(target, 1)[kTplCdb + 0] = kOpRewind;

    tpl(target, 2)[kTplCdbLength] = 6;
    bindSlotBuffer(target, kOpInquiry, 7);
    tpl(target, 2)[kTplDataLength] = Settings.inquiryLength;
    tpl(target, 2)[kTplCdb + 0] = kOpInquiry;
    tpl(target, 2)[kTplCdb + 4] = Settings.inquiryLength;

    uint8_t* wb = tpl(target, 3);
    wb[kTplCdbLength] = 10;
    bindSlotBuffer(target, kOpWriteBuffer, 6);
    wb = tpl(target, 3);
    // 0x7BAA is 31658, the value of kChunkSize. The request's data length goes low byte first, the
    // CDB fields below high byte first.
    wb[kTplDataLength + 0] = 0xAA;
    wb[kTplDataLength + 1] = 0x7B;
    wb[kTplCdb + 0] = kOpWriteBuffer;
    wb[kTplCdb + 1] = kWriteBufferData;
    wb[kTplCdb + 4] = 0x7B;
    wb[kTplCdb + 5] = 0xAA;
    wb[kTplCdb + 7] = 0x7B;
    wb[kTplCdb + 8] = 0xAA;

    tpl(target, 4)[kTplCdbLength] = 6;
    tpl(target, 4)[kTplCdb + 0] = kOpReprogram;
    tpl(target, 4)[kTplCdb + 1] = kReprogramFromBuffer;

    tpl(target, 6)[kTplCdbLength] = 6;
    tpl(target, 6)[kTplCdb + 0] = kOpLoadUnload;
}

void buildAllTemplates() {
    for (uint8_t t = 0; t < kTargets; ++t) buildTemplates(t);
}

void setWriteBufferWindow(uint8_t target, uint8_t bufferIndex, uint16_t length, uint32_t offset) {
    uint8_t* wb = tpl(target, 3);
    wb[kTplDataLength + 0] = uint8_t(length & 0xFF);
    wb[kTplDataLength + 1] = uint8_t(length >> 8);
    bindSlotBuffer(target, kOpWriteBuffer, bufferIndex);
    wb = tpl(target, 3);
    wb[kTplCdb + 0] = kOpWriteBuffer;
    wb[kTplCdb + 1] = kWriteBufferData;
    // An offset of 63316, two chunks, is 0x00F754 and gives 00 F7 54; bits above the lowest 24 are
    // dropped.
    wb[kTplCdb + 3] = uint8_t(offset >> 16);
    wb[kTplCdb + 4] = uint8_t(offset >> 8);
    wb[kTplCdb + 5] = uint8_t(offset);
    wb[kTplCdb + 7] = uint8_t(length >> 8);
    wb[kTplCdb + 8] = uint8_t(length);
}

void resetSrb(uint8_t target) {
    selectSrb(target);
    for (int i = 0; i < int(plat::srb::kSize); ++i) srbPut(currentSrb, uint8_t(i), 0);
    srbPut(currentSrb, plat::srb::kCommand, plat::srb::kExecuteScsi);
    srbPut(currentSrb, plat::srb::kStatus, plat::srb::kPending);
    // adapterNo counts from 1, the request's adapter byte from 0.
    srbPut(currentSrb, plat::srb::kAdapter, uint8_t(Settings.adapterNo - 1));
    srbPut(currentSrb, plat::srb::kTarget, target);
    srbPut(currentSrb, plat::srb::kSenseLength, Settings.senseLength);
}

void resetAllSrbs() {
    for (uint8_t t = 0; t < kTargets; ++t) resetSrb(t);
}

void loadCommand(uint8_t target, uint8_t opcode) {
    const uint8_t slot = slotForOpcode(opcode);
    selectSrb(target);
    const uint8_t* t = tpl(target, slot);
    srbPut(currentSrb, plat::srb::kStatus, plat::srb::kPending);
    srbPut(currentSrb, plat::srb::kFlags, t[kTplFlags]);
    for (int i = 0; i < 4; ++i) srbPut(currentSrb, uint8_t(plat::srb::kDataLength + i), t[kTplDataLength + i]);
    for (int i = 0; i < 4; ++i) srbPut(currentSrb, uint8_t(plat::srb::kBuffer + i), t[kTplBufferPtr + i]);
    const uint8_t cdbLength = t[kTplCdbLength];
    srbPut(currentSrb, plat::srb::kCdbLength, cdbLength);
    // 12 is all the CDB room a template has: 22 bytes less the 10 before kTplCdb.
    for (int i = 0; i < cdbLength && i < 12; ++i) srbPut(currentSrb, uint8_t(plat::srb::kCdb + i), t[kTplCdb + i]);
}
