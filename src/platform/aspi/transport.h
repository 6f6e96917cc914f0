// SPDX-License-Identifier: MIT
// What the ASPI manager needs of a way to reach SCSI devices.  The manager
// (manager.cpp) owns the request blocks in conventional memory: it reads
// a posted block, hands the transport a ScsiRequest, and writes the
// ScsiCompletion back into the block (data, sense bytes behind the CDB, host
// adapter and target status, then the status byte last, with release order).
//
// Each transport (the simulated bus, Linux SCSI generic, iSCSI) lives in its
// own files behind this one interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/door.h"

namespace plat::aspi {

// ASPI for DOS status codes (the request block's status byte, see
// platform/door.h); kError: completed with an error (see host and target
// status, sense).
using srb::kAborted;
using srb::kDone;
using srb::kError;
using srb::kInvalidAdapter;
using srb::kInvalidRequest;
using srb::kNoDevice;
using srb::kPending;

// Host adapter status (srb::kHostStatus) and target status (srb::kTargetStatus).
enum : uint8_t {
    kHostOk = 0x00,
    kHostSelectionTimeout = 0x11,
    kHostDataOverrun = 0x12,
    kHostBusFree = 0x13,
    kHostPhaseError = 0x14,
};
enum : uint8_t {
    kTargetGood = 0x00,
    kTargetCheckCondition = 0x02,
    kTargetBusy = 0x08,
};

enum class Direction { None, In, Out };

struct AdapterInfo {
    uint8_t scsiId = 7;
    std::string managerId;  // 16 characters (padded with blanks by the manager)
    std::string adapterId;  // 16 characters
};

struct ScsiRequest {
    uint8_t adapter = 0;  // 0-based
    uint8_t target = 0;
    uint8_t lun = 0;
    std::vector<uint8_t> cdb;
    Direction direction = Direction::None;
    uint32_t dataLength = 0;
    std::vector<uint8_t> dataOut;  // Direction::Out: dataLength bytes
    uint8_t senseLength = 0;       // sense allocation length
};

struct ScsiCompletion {
    uint8_t aspiStatus = kDone;
    uint8_t hostStatus = kHostOk;
    uint8_t targetStatus = kTargetGood;
    std::vector<uint8_t> dataIn;  // Direction::In: at most dataLength bytes
    std::vector<uint8_t> sense;   // at most senseLength bytes
};

using CompletionFn = std::function<void(ScsiCompletion)>;

// One device a transport looked at: presented to the program, or left out
// and why.  --list-drives prints these; --rehearse builds its simulated bus
// from the presented ones.
struct FoundDevice {
    int adapter = -1;                       // 0-based host adapter as the program numbers it; -1 if none
    int target = -1;                        // SCSI ID the program sees; -1 when left out
    std::string where;                      // "host 7 7:0:5:0" or the iSCSI URL with its LUN
    std::string nodes;                      // "/dev/sg3 /dev/nst0"; empty for iSCSI
    std::string vendor, product, revision;  // INQUIRY, trailing blanks cut
    std::string serial;            // unit serial number (VPD page 80h), blanks around cut; empty when unknown
    std::string leftOut;           // empty when presented, else why ("type 0, disk: not a tape drive")
    std::vector<uint8_t> inquiry;  // the standard INQUIRY data as read; empty when not read
};

// Something a transport could not reach, for the run record (a line of its
// own each, so that the record alone explains an empty scan).  kind is one of
//   "not reached"   SCSI generic without a SCSI host or without its driver;
//   "cannot open"   a SCSI generic node that cannot be opened;
//   "login failed"  an iSCSI login, the first or a later one;
//   "session lost"  an iSCSI session that broke.
// Nothing in it is a secret: no user name, no password, no URL as given.
struct TransportFailure {
    std::string kind;
    int adapter = -1;    // 0-based host adapter; -1 when none
    std::string host;    // iSCSI "host:port"; SCSI generic "host 7 7:0:5:0", or empty
    std::string target;  // iSCSI target name; SCSI generic node "/dev/sg3", or empty
    std::string reason;  // in a few words: "no connection", "authentication failed",
                         // "target not found", "time-out", "Permission denied", ...
    std::string detail;  // more of what the transport was told, or empty
};
using FailureFn = std::function<void(const TransportFailure&)>;

class Transport {
public:
    virtual ~Transport() = default;
    // Number of host adapters reachable.
    virtual int adapterCount() = 0;
    virtual AdapterInfo adapterInfo(int adapter) = 0;
    // Starts a request; done is called exactly once, from any thread (or,
    // under the virtual clock, from within clock::advance), possibly before
    // submit returns.
    virtual void submit(ScsiRequest request, CompletionFn done) = 0;
    // ASPI command 4: reset the device at adapter/target.  done exactly once.
    virtual void resetDevice(uint8_t adapter, uint8_t target, CompletionFn done) = 0;
    // Withdraws every outstanding request of adapter/target: their done is
    // either called now or never.  Returns true if nothing is outstanding
    // afterwards.
    virtual bool withdraw(uint8_t adapter, uint8_t target) = 0;
    // Ends every service thread; no done is called afterwards.
    virtual void shutdown() = 0;

    // Every device the transport looked at, presented ones first in adapter
    // and ID order, then the ones it left out.  Finding them sends nothing
    // but INQUIRY.
    virtual std::vector<FoundDevice> foundDevices() { return {}; }
    // When nothing is presented: one line saying why and what to do;
    // otherwise empty.  The platform prints it when a real transport starts
    // and with --list-drives; the transport need not report it itself.
    virtual std::string nothingFoundHint() { return {}; }
    // false when a part of the transport could not be reached at all: SCSI
    // generic without a SCSI host or without its driver, an iSCSI target
    // that could not be logged in to.
    virtual bool reached() { return true; }
    // The serial number of the presented drive at adapter and target as far
    // as the transport knows it without sending anything (from sysfs, from
    // the login, from an earlier listing); empty otherwise.
    virtual std::string knownSerial(int adapter, int target) {
        (void)adapter;
        (void)target;
        return {};
    }
};

}  // namespace plat::aspi
