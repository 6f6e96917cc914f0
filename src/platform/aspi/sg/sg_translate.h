// SPDX-License-Identifier: MIT
// Between the manager's requests and the kernel's SCSI generic interface:
// a ScsiRequest becomes an sg_io_hdr, and the header the kernel hands back
// becomes a ScsiCompletion.  Nothing here touches a device.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/aspi/transport.h"
#include "platform/aspi/transport_common.h"

namespace plat::aspi::sg {

// The memory an sg_io_hdr points into while the kernel has it.
struct SgBuffers {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data;   // data in or data out
    std::vector<uint8_t> sense;  // kSenseBytes
};
constexpr uint8_t kSenseBytes = 96;

// Fills hdr (and buffers) for request.  Returns kPending when the request can
// go to the kernel, otherwise the status it ends with at once
// (kInvalidRequest: no CDB or a longer one than 16 bytes, or data out that
// does not match the data length).
uint8_t prepareSgIo(const ScsiRequest& request, SgBuffers& buffers, sg_io_hdr_t& hdr);

// The completion of a request whose SG_IO returned, from the header the
// kernel filled in: data moved in, sense bytes (at most the request's sense
// length), host adapter and target status.
ScsiCompletion completeSgIo(const ScsiRequest& request, const sg_io_hdr_t& hdr, const SgBuffers& buffers);

// The completion of a request whose SG_IO itself failed with errno err: a
// device that went away (ENODEV, ENXIO) has no device; a request the kernel
// refuses (EINVAL, ENOMEM) is invalid; anything else ended on the bus.
ScsiCompletion completeSgError(int err);

// ASPI host adapter status for the kernel's host and driver status bytes.
uint8_t hostStatusOf(uint16_t hostStatus, uint16_t driverStatus);

// "H:C:T:L" as sysfs names a SCSI device.
struct Hctl {
    int host = -1, channel = -1, target = -1, lun = -1;
};
bool parseHctl(std::string_view text, Hctl& out);

}  // namespace plat::aspi::sg
