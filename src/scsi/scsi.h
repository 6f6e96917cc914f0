// SPDX-License-Identifier: MIT
// ASPI link, host adapter report, command templates and request blocks,
// command execution, sense text, bus reset and the reprogram broadcast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/door.h"
#include "platform/services.h"

// The commands the program sends (CDB byte 0), and the modes it uses.
constexpr uint8_t kOpTestUnitReady = 0x00;
constexpr uint8_t kOpRewind = 0x01;
constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpLoadUnload = 0x1B;
constexpr uint8_t kOpWriteBuffer = 0x3B;
constexpr uint8_t kOpReprogram = 0xE0;          // vendor: reprogram start
constexpr uint8_t kOpUnused = 0xEC;             // the empty template slot
constexpr uint8_t kWriteBufferData = 0x02;      // WRITE BUFFER byte 1: data into the buffer
constexpr uint8_t kWriteBufferSave = 0x05;      // download microcode and save
constexpr uint8_t kReprogramWriteTape = 0x1A;   // reprogram start byte 1: write a reprogramming tape
constexpr uint8_t kReprogramFromBuffer = 0x1B;  // reprogram from the buffer

// aspi_link.cpp
void linkAspi();
void postSrb(plat::FarPtr srb);
void selectSrb(uint8_t target);
void srbPut(plat::FarPtr srb, uint8_t index, uint8_t value);
uint16_t srbGet(plat::FarPtr srb, uint8_t index);

// adapters.cpp
void reportAdapter(uint8_t adapterIndex, uint8_t shownNumber);
void reportAdapters();

// templates.cpp — template (t, s) lies at t * 154 + s * 22 of commandTemplates.
constexpr int kTemplateSize = 22;
constexpr int kTemplatesPerTarget = 7;
// field offsets inside a template
constexpr int kTplCdbLength = 0, kTplFlags = 1, kTplBufferPtr = 2, kTplDataLength = 6, kTplCdb = 10;
uint8_t slotForOpcode(uint8_t opcode);
plat::FarPtr templateAt(uint8_t target, uint8_t slot);
void bindSlotBuffer(uint8_t target, uint8_t opcode, uint8_t bufferIndex);
void buildTemplates(uint8_t target);
void buildAllTemplates();
void setWriteBufferWindow(uint8_t target, uint8_t bufferIndex, uint16_t length, uint32_t offset);
void resetSrb(uint8_t target);
void resetAllSrbs();
void loadCommand(uint8_t target, uint8_t opcode);

// command.cpp
// runCommand's result for a request still pending after its retries.
constexpr uint16_t kCommandTimedOut = 255;
// The request's status byte (plat::srb::kDone, an error), or kCommandTimedOut.
uint16_t runCommand(uint8_t target, uint8_t opcode, uint16_t retries);
void captureSense(uint8_t target);
// A drive's status line, the current window: how a text is added to it, and
// whether n more characters still fit (nullptr: whatever is added fits).
struct StatusLine {
    void (*add)(std::string_view text);
    bool (*fits)(size_t n);
};
// " fail " and the sense text of the drive's last command, added to its
// status line when both fit there.
void showFailure(uint8_t target, StatusLine line);
enum class FailureTone { Sweep, Beep };
// A command to the drive failed for good: its status line shows the failure,
// the drive takes no further part, the tone sounds and the program pauses
// three seconds.
void markFailed(uint8_t target, FailureTone tone, StatusLine line);
void resetDevice(uint8_t target);
void resetTargets(uint8_t id);
void sendBusDeviceReset(uint8_t longWait);

// broadcast.cpp
uint16_t broadcastCommand(uint16_t opcode);
void showCommandStatus(uint16_t phase, uint16_t mask, uint16_t opcode);
