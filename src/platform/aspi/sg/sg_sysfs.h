// SPDX-License-Identifier: MIT
// The SCSI hosts and devices of a Linux machine as sysfs shows them, and
// which of them the SCSI generic transport presents to the program: tape
// drives alone, on host adapters numbered over the hosts that have one.
// docs/real-drives.md describes it for the user.
#pragma once

#include <string>
#include <vector>

#include "platform/aspi/sg/sg_translate.h"

namespace plat::aspi::sg {

struct SgHost {
    int number = 0;        // N of hostN
    std::string procName;  // the host's driver name
};
// One SCSI device.  Its attributes are those sysfs keeps from the kernel's
// own INQUIRY at scan time.
struct SgNode {
    std::string name;  // "sg3"; empty when the device has no generic node
    Hctl address;
    int type = -1;                        // peripheral device type (sysfs type); -1 when unknown
    int qualifier = -1;                   // peripheral qualifier (INQUIRY byte 0, bits 7-5); -1 when unknown
    std::string vendor, model, revision;  // trailing blanks cut
    std::string tapeNode;                 // "nst0" when the tape driver made one
    std::string serial;                   // unit serial number from vpd_pg80; empty when sysfs has none
};
struct SgTopology {
    std::vector<SgHost> hosts;   // ascending host number
    std::vector<SgNode> nodes;   // generic nodes in sgN order, then devices without one
    bool genericDriver = false;  // the kernel has the SCSI generic driver (sysfs class scsi_generic)
};

// The SCSI hosts and devices as a sysfs tree under sysRoot shows them:
// sysRoot/class/scsi_host/hostN/proc_name, sysRoot/class/scsi_generic/sgN/device
// (naming H:C:T:L; type, vendor, model, rev, inquiry, vpd_pg80 and
// scsi_tape/nstN in the device's directory) and sysRoot/class/scsi_device/H:C:T:L.
SgTopology scanSysfs(const std::string& sysRoot);

// Why a device is not presented to the program ("type 0, disk: not a tape
// drive"); empty when it is: a connected tape drive with a generic node at
// channel 0, LUN 0 and a target of 0-6 (7 is the host adapter's own ID).
std::string whyLeftOut(const SgNode& node);

// Every device with the place the program sees it at.
struct SgPlaced {
    SgNode node;
    int adapter = -1;  // 0-based host adapter; -1 when its host has no tape drive
    int target = -1;   // SCSI ID; -1 when left out
    std::string leftOut;
};
struct SgLayout {
    std::vector<SgHost> adapters;     // host adapter n: the n-th host with a tape drive
    std::vector<SgPlaced> presented;  // in adapter and ID order
    std::vector<SgPlaced> leftOut;    // in the order of the topology
};
SgLayout placeDevices(const SgTopology& topology);

// When nothing is presented: one line saying why (no SCSI host, no generic
// driver, no tape drive among the devices) and what to do; otherwise empty.
std::string nothingFoundHint(const SgTopology& topology, const SgLayout& layout);

}  // namespace plat::aspi::sg
