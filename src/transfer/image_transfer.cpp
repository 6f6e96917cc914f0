// SPDX-License-Identifier: MIT
// Sending the firmware image to the drives: the reprogramming-tape image
// (header group, then the image in groups of four chunks) and the download
// by SCSI (the image as one continuous block).
#include <cstring>

#include "console/console.h"
#include "state/state.h"
#include "image/image.h"
#include "scsi/scsi.h"
#include "timing/timing.h"
#include "transfer/transfer.h"

namespace {

constexpr uint32_t kGroupOffsets[5] = {126632, 264960, 391592, 524288, 650920};

// Family signatures in the header group, one per firmware family.
constexpr uint32_t kSignatureFamily1 = 0x50454C31;
constexpr uint32_t kSignatureFamily2 = 0x56494D32;
constexpr uint32_t kSignatureFamily3 = 0x5A415233;

// A drive's status line is one row of the work box, columns 4 to 77.  It
// never wraps: a wrapped row scrolls away what it showed, a failure among
// it.  Whatever is added to a line is added whole or not at all.
constexpr size_t kLineWidth = 74;
constexpr uint8_t kNoLine = 255;

// The drive whose line is the current window, and how much of it is used.
uint8_t lineOwner = kNoLine;
size_t lineUsed = 0;

void addToLine(std::string_view text) {
    if (lineUsed + text.size() > kLineWidth) return;
    writeText(text);
    lineUsed += text.size();
}

void paintDriveLine(uint8_t id, std::string_view text) {
    const int16_t row = int16_t(TargetTable.order[id] + 13);
    paintWindow(4, row, 77, row, 0, 7, 0, 1, "");
    lineOwner = id;
    lineUsed = 0;
    addToLine("ID:");
    addToLine(std::to_string(id));
    addToLine(text);
}

bool fitsOnLine(size_t n) { return lineUsed + n <= kLineWidth; }

// A failed header command shows its failure after the dots sent so far; a
// failure that would no longer fit on the line is left out (the first
// ones stay), while the dots go on counting the commands sent.
void failDrive(uint8_t id, FailureTone tone) { markFailed(id, tone, StatusLine{addToLine, fitsOnLine}); }

// The signature and target kind of the header group, from the firmware
// family options.  With more than one family option no tape is defined:
// both stay 0 and every drive rejects the header.
void headerFields(uint32_t& signature, uint32_t& kind) {
    const bool loader = (Settings.unitFlags & kUnitLoader) != 0;
    signature = 0;
    kind = 0;
    switch (Settings.modeFlags & (kModeFamily1 | kModeFamily2 | kModeFamily3)) {
    case kModeFamily1: signature = kSignatureFamily1; break;
    case kModeFamily2:
        signature = kSignatureFamily2;
        kind = loader ? 0x02000000u : 0x01000000u;
        break;
    case kModeFamily3:
        signature = kSignatureFamily3;
        kind = loader ? 0x02000000u : 0x01000000u;
        break;
    default: break;
    }
}

void putBigEndian(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// " reading disk " goes to the end of the line painted last, as long as it
// belongs to a drive still taking part: that line is painted again for the
// next chunk.  A failed drive's line is never painted again, so it keeps
// its failure and gets no progress; nor does the reading wrap it.
void readBatchFor(int chunk) {
    const bool showProgress = lineOwner == kNoLine || takesPart(TargetTable.status[lineOwner]);
    if (chunk == 0) readFirstBatch(showProgress);
    if (chunk == 7) readNextBatch(0, showProgress);
    if (chunk == 14) readNextBatch(1, showProgress);
}

// Sends every chunk of the image to every taking-part drive; the tape
// layout puts the chunks into groups, the download places them back to back.
void sendImageChunks(bool tapeLayout, FailureTone tone) {
    uint32_t offset = 0;
    for (int c = 0; c < imageChunkCount(); ++c) {
        readBatchFor(c);
        const uint8_t entry = uint8_t(6 - c % 7);
        if (tapeLayout) offset = c % 4 == 0 ? kGroupOffsets[c / 4] : offset + kChunkSize;
        for (uint8_t id = 0; id < kTargets; ++id) {
            if (!takesPart(TargetTable.status[id])) continue;
            paintDriveLine(id, " writing buffer ");
            addToLine(std::string(size_t(c + 1), '.'));
            setWriteBufferWindow(id, entry, uint16_t(kChunkSize), offset);
            if (runCommand(id, kOpWriteBuffer, 10) != plat::srb::kDone) failDrive(id, tone);
        }
        if (!tapeLayout) offset += kChunkSize;
    }
    closeImage();
}

}  // namespace

void writeTapeImage() {
    lineOwner = kNoLine;  // the work box has just been drawn
    for (int entry = 6; entry >= 3; --entry)
        std::memset(plat::memBytes(ImageBuffers[entry], kImageBufferSize), 0, kImageBufferSize);
    uint32_t signature = 0;
    uint32_t kind = 0;
    headerFields(signature, kind);
    for (uint8_t id = 0; id < kTargets; ++id) {
        if (!takesPart(TargetTable.status[id])) continue;
        paintDriveLine(id, " writing vendor buffer ");
        uint8_t* header = plat::memBytes(ImageBuffers[6], kImageBufferSize);
        putBigEndian(header + 484, signature);
        putBigEndian(header + 488, kind);
        for (int k = 0; k < 4; ++k) {
            setWriteBufferWindow(id, uint8_t(6 - k), uint16_t(kChunkSize), uint32_t(k) * kChunkSize);
            addToLine(".");
            if (runCommand(id, kOpWriteBuffer, 20) != plat::srb::kDone) failDrive(id, FailureTone::Sweep);
        }
    }
    sendImageChunks(true, FailureTone::Sweep);
}

void downloadImage() {
    // With both modes the tape image has just been written and its last
    // line is still the current window; otherwise the work box is.
    if ((Settings.modeFlags & kModeTape) == 0) lineOwner = kNoLine;
    for (uint8_t t = 0; t < kTargets; ++t)
        plat::memBytes(templateAt(t, 4), kTemplateSize)[kTplCdb + 1] = kReprogramFromBuffer;
    sendImageChunks(false, FailureTone::Beep);
}
