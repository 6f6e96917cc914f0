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
    if (openChecked(false, 1) == 0) {
        plat::closeFile(imageFile);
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
        return;
    }
    writeText("Take off the write protect");
    endAtRow23();
}
