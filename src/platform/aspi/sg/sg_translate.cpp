// SPDX-License-Identifier: MIT
// Request to sg_io_hdr and back.
#include "platform/aspi/sg/sg_translate.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace plat::aspi::sg {
namespace {

// The kernel's host byte (DID_*) and driver byte (DRIVER_*) values.
enum : uint16_t {
    kDidOk = 0x00,
    kDidNoConnect = 0x01,
    kDidBusBusy = 0x02,
    kDidTimeOut = 0x03,
    kDidBadTarget = 0x04,
    kDidAbort = 0x05,
    kDidReset = 0x08,
    kDidSoftError = 0x0B,
    kDidImmRetry = 0x0C,
    kDidRequeue = 0x0D,
    kDidTransportDisrupted = 0x0E,
    kDidTransportFailfast = 0x0F,
    kDidTransportMarginal = 0x14,
};
// A driver status of 0x08 masks to 0 and so is no error; 0x06 stays 0x06, the time-out.
constexpr uint16_t kDriverErrorMask = 0x07;  // DRIVER_SENSE (0x08) only says sense is there
constexpr uint16_t kDriverTimeout = 0x06;

}  // namespace

// The header is left holding pointers into buffers, so buffers must outlive the kernel's use of
// hdr and its vectors must not be resized meanwhile. A refused request leaves both untouched.
uint8_t prepareSgIo(const ScsiRequest& request, SgBuffers& buffers, sg_io_hdr_t& hdr) {
    if (request.cdb.empty() || request.cdb.size() > kMaxCdbBytes) return kInvalidRequest;
    // The header announces dataLength bytes while the buffer is a copy of dataOut: with a shorter
    // dataOut the kernel would read past its end.
    if (request.direction == Direction::Out && request.dataOut.size() != request.dataLength)
        return kInvalidRequest;

    buffers.cdb = request.cdb;
    buffers.sense.assign(kSenseBytes, 0);
    hdr = sg_io_hdr_t{};
    hdr.interface_id = 'S';
    hdr.cmdp = buffers.cdb.data();
    hdr.cmd_len = static_cast<unsigned char>(buffers.cdb.size());
    hdr.sbp = buffers.sense.data();
    hdr.mx_sb_len = kSenseBytes;
    hdr.timeout = commandTimeoutMs(request.cdb);

    // A length of 0 counts as no transfer whatever the direction says.
    const bool moves = request.dataLength > 0 && request.direction != Direction::None;
    if (!moves) {
        buffers.data.clear();
        hdr.dxfer_direction = SG_DXFER_NONE;
        hdr.dxferp = nullptr;
        hdr.dxfer_len = 0;
        return kPending;
    }
    if (request.direction == Direction::Out) {
        buffers.data = request.dataOut;
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
    } else {
        buffers.data.assign(request.dataLength, 0);
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
    }
    // Taken only now that the vector has its final size, since filling it may move its memory.
    hdr.dxferp = buffers.data.data();
    hdr.dxfer_len = request.dataLength;
    return kPending;
}

// The host byte decides, and the driver byte counts only beside DID_OK: host 0x00 with driver 0x06
// is a selection time-out, but host 0x05 with driver 0x06 is a bus free. Host values not listed
// become a phase error.
uint8_t hostStatusOf(uint16_t hostStatus, uint16_t driverStatus) {
    const uint16_t driverError = driverStatus & kDriverErrorMask;
    if (hostStatus == kDidOk && driverError == 0) return kHostOk;
    switch (hostStatus) {
    case kDidNoConnect:
    case kDidBadTarget:
    case kDidTimeOut: return kHostSelectionTimeout;
    case kDidBusBusy:
    case kDidAbort:
    case kDidReset:
    case kDidSoftError:
    case kDidImmRetry:
    case kDidRequeue:
    case kDidTransportDisrupted:
    case kDidTransportFailfast:
    case kDidTransportMarginal: return kHostBusFree;
    case kDidOk: return driverError == kDriverTimeout ? kHostSelectionTimeout : kHostPhaseError;
    default: return kHostPhaseError;
    }
}

ScsiCompletion completeSgIo(const ScsiRequest& request, const sg_io_hdr_t& hdr, const SgBuffers& buffers) {
    ScsiCompletion c;
    c.hostStatus = hostStatusOf(hdr.host_status, hdr.driver_status);
    c.targetStatus = hdr.status;
    if (hdr.dxfer_direction == SG_DXFER_FROM_DEV) {
        // The residual is what was not moved: of 512 bytes with a residual of 100, 412 are kept.
        // It is held within 0 to len, so a negative one keeps all 512 and one of 600 keeps none.
        int resid = hdr.resid;
        const int len = static_cast<int>(hdr.dxfer_len);
        if (resid < 0) resid = 0;
        if (resid > len) resid = len;
        const size_t moved = std::min<size_t>(static_cast<size_t>(len - resid), buffers.data.size());
        c.dataIn.assign(buffers.data.begin(), buffers.data.begin() + static_cast<long>(moved));
    }
    // Both the adapter and the target must be content. The data above is kept either way, so a
    // short read that ends in an error still delivers its bytes.
    const bool good = c.hostStatus == kHostOk && c.targetStatus == kTargetGood;
    c.aspiStatus = good ? kDone : kError;
    if (!good) {
        // The smallest of three lengths: 18 bytes written by the kernel for a request that takes
        // 14 give 14.
        size_t n = hdr.sb_len_wr;
        n = std::min<size_t>(n, request.senseLength);
        n = std::min(n, buffers.sense.size());
        c.sense.assign(buffers.sense.begin(), buffers.sense.begin() + static_cast<long>(n));
    }
    return c;
}

// Expects the positive errno value, so callers negate the result of io first.
ScsiCompletion completeSgError(int err) {
    ScsiCompletion c;
    switch (err) {
    case ENODEV:
    case ENXIO: c.aspiStatus = kNoDevice; break;
    case EINVAL:
    case ENOMEM: c.aspiStatus = kInvalidRequest; break;
    default:
        c.aspiStatus = kError;
        c.hostStatus = kHostBusFree;
        break;
    }
    return c;
}

// "3:0:5:0" gives host 3, channel 0, target 5, LUN 0. On failure out keeps its former value.
bool parseHctl(std::string_view text, Hctl& out) {
    int values[4];
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        // from_chars skips no blanks and reports a number too large for int as an error. It does
        // accept a minus sign, hence the test for negative values.
        auto [next, ec] = std::from_chars(p, end, values[i]);
        if (ec != std::errc{} || next == p || values[i] < 0) return false;
        p = next;
        if (i < 3) {
            if (p == end || *p != ':') return false;
            ++p;
        }
    }
    // Text after the fourth number is refused, so "3:0:5:0:1" is no address.
    if (p != end) return false;
    out = Hctl{values[0], values[1], values[2], values[3]};
    return true;
}

}  // namespace plat::aspi::sg
