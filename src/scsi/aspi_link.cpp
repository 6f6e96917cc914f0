// SPDX-License-Identifier: MIT
// The ASPI manager link: finding the manager's entry point through its
// character device, handing request blocks to it, and byte access to the
// seven request blocks.
#include "console/console.h"
#include "state/state.h"
#include "scsi/scsi.h"

namespace {

constexpr char kDeviceName[] = "SCSIMGR$";

// Shows the failing step, waits for Enter and halts.
[[noreturn]] void linkFailed(std::string_view line, std::string_view halt) {
    writeText(line);
    plat::readLine(80);
    haltWithMessage(halt);
}

plat::FarPtr byteAt(plat::FarPtr block, uint16_t index) {
    return plat::FarPtr{uint16_t(block.offset + index), block.segment};
}

}  // namespace

void linkAspi() {
    uint8_t* link = plat::memBytes(AspiLink, kAspiLinkSize);
    for (int i = 0; i < 8; ++i) link[i] = uint8_t(kDeviceName[i]);
    link[8] = 0;

    plat::Registers r;
    r.ax = 0x3D00;  // open, read only
    r.ds = AspiLink.segment;
    r.dx = AspiLink.offset;
    plat::msDos(r);
    if (r.flags & plat::kCarryFlag) linkFailed("Open error", " Can not open ASPI");
    const uint16_t handle = r.ax;

    r = plat::Registers{};
    r.ax = 0x4402;  // IOCTL: receive control data from a character device
    r.bx = handle;
    r.cx = 4;
    r.ds = AspiLink.segment;
    r.dx = AspiLink.offset;
    plat::msDos(r);
    if (r.flags & plat::kCarryFlag) linkFailed("I/O error", " I/O error");

    link = plat::memBytes(AspiLink, kAspiLinkSize);
    const uint16_t offset = uint16_t(link[0] | (link[1] << 8));
    const uint16_t segment = uint16_t(link[2] | (link[3] << 8));
    writeText("aspi entry address: ");
    writeText(hexWord(segment));
    writeText(" ");
    writeText(hexWord(offset));
    writeText(" (");
    for (int i = 0; i < 4; ++i) writeText(hexByte(link[i]));
    writeText(")");
    endLine();

    r = plat::Registers{};
    r.ax = 0x3E00;  // close
    r.bx = handle;
    plat::msDos(r);
    if (r.flags & plat::kCarryFlag) linkFailed("Close error", " Can not close ASPI");
}

void postSrb(plat::FarPtr srb) {
    const uint8_t* link = plat::memBytes(AspiLink, 4);
    const plat::FarPtr entry{uint16_t(link[0] | (link[1] << 8)), uint16_t(link[2] | (link[3] << 8))};
    plat::callFar(entry, srb);
}

void selectSrb(uint8_t target) { currentSrb = srbs[target]; }

void srbPut(plat::FarPtr srb, uint8_t index, uint8_t value) { plat::pokeShared(byteAt(srb, index), value); }

uint16_t srbGet(plat::FarPtr srb, uint8_t index) { return plat::peekShared(byteAt(srb, index)); }
