// SPDX-License-Identifier: MIT
// The image file check: can the image be opened, and if not, why not.
#include "console/console.h"
#include "state/state.h"
#include "image/image.h"
#include "timing/timing.h"

namespace {

std::string_view attributeText(uint8_t attr) {
    switch (attr) {
    case 0x01: return "Read Only attr:";
    case 0x02: return "Hidden attr:";
    case 0x03: return "RO-Hidden attr:";
    case 0x04: return "Sysfile attr:";
    case 0x07: return "ReadOnly Hidden attr:";
    case 0x08: return "Volume ID attr:";
    case 0x10: return "Directry attr:";
    case 0x21: return "ReadOnly attr:";
    default: return "Unknown type attr:";
    }
}

// Opens the image file (rewritten when create, else reset for reading) with
// I/O checking off, so that an error is kept as a code; returns the code
// (0 = opened).
int openChecked(bool create, uint16_t recordSize) {
    plat::setIoChecking(false);
    if (create) {
        plat::rewriteFile(imageFile, recordSize);
    } else {
        plat::resetFile(imageFile, recordSize);
    }
    const int code = plat::ioResult();
    plat::setIoChecking(true);
    return code;
}

// The bytes a transfer sends from the image.
int64_t bytesSent() { return int64_t(imageChunkCount()) * kChunkSize; }

// Opens the image file and takes its size in bytes; -1 when it cannot be
// opened.  The file is closed again.
int64_t openedSize() {
    if (openChecked(false, 1) != 0) return -1;
    const int64_t size = plat::fileSize(imageFile);
    plat::closeFile(imageFile);
    return size;
}

// A file shorter than what is sent is refused, as an unusable file is: the
// drives would get part of a buffer that the file never filled.  The
// Loading line ends with " too short", the sizes follow.
[[noreturn]] void refuseShortImage(int64_t size) {
    writeText(" too short");
    endLine();
    sweepDown(2000, 100, 500);
    writeText("File size:");
    writeNumber(size);
    writeText(", Expected:");
    writeNumber(bytesSent());
    endAtRow23();
}

}  // namespace

void checkImageFile() {
    const std::string name = Settings.fileName.str();
    if (name.empty()) {
        writeText("filename is not defined");
        endAtRow23();
    }
    writeText("Loading... [");
    writeText(name);
    writeText("]");

    plat::assignFile(imageFile, name);
    if (const int64_t size = openedSize(); size >= 0) {
        if (size < bytesSent()) refuseShortImage(size);
        writeText(" OK");
        endLine();
        return;
    }

    writeText(" not found");
    endLine();
    sweepDown(2000, 100, 500);

    plat::SearchRec rec;
    plat::findFirst(name, 0x27, rec);
    if (plat::dosError() != 0) {
        writeText("Bye!");
        endAtRow23();
    }
    writeText("Because it is ");
    writeText(attributeText(rec.attr));
    writeText(hexByte(rec.attr));
    endLine();

    // The probe tests whether the current disk can be written.  The platform
    // leaves an existing "testfile" as it is and creates a missing one empty.
    plat::assignFile(imageFile, "testfile");
    if (openChecked(true, 128) == 0) {
        plat::closeFile(imageFile);
        plat::assignFile(imageFile, name);
        plat::setFileAttr(imageFile, plat::kAttrArchive);
        writeText("Attr of ");
        writeText(name);
        writeText(" was changed");
        // Now that it can be opened, the file is measured like any other.
        if (const int64_t size = openedSize(); size >= 0 && size < bytesSent()) {
            endLine();
            writeText("Loading... [");
            writeText(name);
            writeText("]");
            refuseShortImage(size);
        }
        return;
    }
    writeText("Take off the write protect");
    endAtRow23();
}
