// SPDX-License-Identifier: MIT
// What the transports to real devices (SCSI generic and iSCSI) share: the
// manager identification they give, the adapter identification's form, how
// long a command may take, the longest CDB they pass on, and the small
// helpers of their service threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/aspi/transport.h"

namespace plat::aspi {

// The manager identification of the transports to real devices.
inline constexpr const char* kLinuxManagerId = "QUENDA ASPI/LNX ";

// An adapter identification as the host adapter inquiry gives it: the
// first 16 characters of name, padded with blanks to 16.
std::string adapterIdentification(const std::string& name);

// How long a tape drive may take: minutes for rewinding, loading and
// unloading and for the commands that make a drive reprogram itself
// (WRITE BUFFER mode 5, the vendor command 0xE0), a minute for the rest.
constexpr uint32_t kLongTimeoutMs = 900000;
constexpr uint32_t kShortTimeoutMs = 60000;
uint32_t commandTimeoutMs(const std::vector<uint8_t>& cdb);

// The longest CDB a request may carry.
constexpr size_t kMaxCdbBytes = 16;

// "disk", "tape", "medium changer", ... for a peripheral device type.
std::string deviceTypeName(int type);

// Why a device whose INQUIRY gives this peripheral device type and
// qualifier is not a tape drive the program may reach ("type 0, disk: not a
// tape drive"); empty for a connected tape drive (type 1, qualifier 0).
std::string whyNotATapeDrive(int type, int qualifier);

// The unit serial number of a vital product data page 80h as a device
// sends it (and as sysfs keeps it in vpd_pg80): the bytes after the page's
// 4-byte header, within its page length, with blanks and zero bytes around
// them cut.  Empty when the data is not page 80h or holds no serial number.
std::string serialOfVpdPage(const uint8_t* data, size_t size);
// INQUIRY with EVPD for page 80h, with room for kSerialPageBytes.
constexpr uint8_t kSerialPageBytes = 252;
std::vector<uint8_t> serialInquiryCdb();

// A completion that carries nothing but its ASPI status.
ScsiCompletion statusOnly(uint8_t status);

// Blocks every signal in the calling thread, so that the program's signals
// always go to its main thread and never interrupt a service thread.
void blockSignalsInThisThread();

}  // namespace plat::aspi
