// SPDX-License-Identifier: MIT
// The seven image buffers and the reading of the image in chunks.
#include <cstring>

#include "console/console.h"
#include "state/state.h"
#include "image/image.h"

namespace {

constexpr uint32_t kBuffersLength = 7 * kImageBufferSize;  // 229,376

int nextChunk = 0;  // the chunk of the image the next read delivers

// Reads the next chunk of the image into the first 31,658 bytes of entry.
// A chunk that is sent must be there in full: the image check has seen the
// file long enough, so a short read means that the file shrank since, and
// the read without a count ends the program with the run-time error rather
// than let part of a buffer go out as firmware.  The chunks read beyond
// those sent (12 and 13 of a 12-chunk image) may end with the file.
void readChunk(int entry) {
    if (nextChunk < imageChunkCount()) {
        plat::blockRead(imageFile, ImageBuffers[entry], uint16_t(kChunkSize), nullptr);
    } else {
        uint16_t got = 0;
        plat::blockRead(imageFile, ImageBuffers[entry], uint16_t(kChunkSize), &got);
    }
    ++nextChunk;
}

void readBatch(int lowestEntry, bool showProgress) {
    if (showProgress) writeText(" reading disk ");
    readChunk(6);
    for (int entry = 5; entry >= lowestEntry; --entry) {
        if (showProgress) writeText(".");
        readChunk(entry);
    }
}

void writeAddress(std::string_view label, plat::FarPtr p) {
    writeText(label);
    writeText(hexWord(p.segment));
    writeText(":");
    writeText(hexWord(p.offset));
    endLine();
}

}  // namespace

void fillImageBuffers(uint8_t value) {
    for (int i = 0; i < kTargets; ++i)
        std::memset(plat::memBytes(ImageBuffers[i], kImageBufferSize), value, kImageBufferSize);
}

void checkBufferContinuity() {
    const plat::FarPtr top = ImageBuffers[6];
    writeAddress("Buffer memory top address : ", top);
    const plat::FarPtr end{uint16_t(ImageBuffers[0].offset + (kImageBufferSize - 1)), ImageBuffers[0].segment};
    writeAddress("Buffer memory end address : ", end);
    const int32_t length = int32_t(plat::linearOf(end)) - int32_t(plat::linearOf(top)) + 1;
    if (length == int32_t(kBuffersLength)) return;
    writeText("Buffer memory length:");
    writeNumber(length);
    writeText(", Expected:");
    writeNumber(kBuffersLength);
    endLine();
    writeText("Buffer memory continuity is bad.");
    endLine();
    writeText("Can not continue ! (Hit Enter)");
    plat::readLine(80);
    plat::exitProgram(0);
}

int imageChunkCount() { return (Settings.modeFlags & kModeFamily3) ? 20 : 12; }

void readFirstBatch(bool showProgress) {
    plat::assignFile(imageFile, Settings.fileName.str());
    plat::resetFile(imageFile, 1);
    nextChunk = 0;
    readBatch(0, showProgress);
}

void readNextBatch(int16_t last, bool showProgress) { readBatch(last == 1 ? 1 : 0, showProgress); }

void closeImage() { plat::closeFile(imageFile); }
