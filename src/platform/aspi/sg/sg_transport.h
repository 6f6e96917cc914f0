// SPDX-License-Identifier: MIT
// The tape drives attached to this Linux machine, through the kernel's SCSI
// generic driver.  Only tape drives are presented (sg_sysfs.h has the rule):
// host adapter n is the n-th SCSI host, in ascending host number, that has
// one; SCSI ID t is target t on channel 0, LUN 0 of that host, found through
// sysfs (/sys/class/scsi_generic/sgN/device names H:C:T:L).  Every other
// device is no device to the program.  docs/real-drives.md describes it for
// the user.
#pragma once

#include <scsi/sg.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/aspi/sg/sg_sysfs.h"
#include "platform/aspi/sg/sg_translate.h"
#include "platform/aspi/transport.h"

namespace plat::aspi::sg {

// How long a command's caller waits for its answer: until wakeFd (when it
// is not -1) becomes readable, or until stillWanted, asked every checkMs
// milliseconds and whenever a signal comes (when checkMs is not -1), says
// no.
struct SgWait {
    int wakeFd = -1;
    int checkMs = -1;
    std::function<bool()> stillWanted;
};
// What io returns when the wait ended before the answer came.
constexpr int kAbandoned = -EINTR;

// What the transport needs of the kernel; the real one works on /sys and
// /dev, tests put their own in its place.
class SgDevices {
public:
    virtual ~SgDevices() = default;
    virtual SgTopology scan() = 0;
    // Opens a node ("sg3") for reading and writing: a descriptor, or -errno.
    virtual int open(const std::string& node) = 0;
    // One command through the asynchronous interface: the header is written
    // to the node, the answer waited for as wait says and read back into
    // hdr.  0, or -errno; kAbandoned when the wait ended first: the command
    // stays with the kernel, which ends it in its own time and drops its
    // answer once the descriptor is closed.  A descriptor whose command was
    // abandoned takes no other command (its answer would be read as the
    // next one's): it is closed.
    virtual int io(int fd, sg_io_hdr_t& hdr, const SgWait& wait) = 0;
    // SG_SCSI_RESET of the device alone; 0, or -errno.
    virtual int resetDevice(int fd) = 0;
    virtual void close(int fd) = 0;
    // The node's path for messages ("/dev/sg3").
    virtual std::string path(const std::string& node) = 0;
    // Who may open the node, for the message when it cannot be opened
    // ("membership of group \"tape\"").
    virtual std::string accessHint(const std::string& node) = 0;
};
std::shared_ptr<SgDevices> linuxSgDevices(std::string sysRoot = "/sys", std::string devRoot = "/dev");

using ReportFn = std::function<void(const std::string& line)>;

// A transport over devices.  report receives the one-line messages (a node
// that cannot be opened, once per node), failed the same events for the run
// record (and no SCSI host or no generic driver, when the transport is
// made); both are only ever called from the threads that call the
// transport.  shutdown waits up to shutdownGraceMs for commands still in the
// kernel and leaves them behind after that (their completion is dropped);
// when hurried() says so (the run ends by a signal or Ctrl-C),
// kHurriedGraceMs at most.  A command the transport waits for itself, on
// the caller's thread (the INQUIRY of foundDevices), asks interrupted every
// kInterruptCheckMs and at every signal; it throws to end the wait (a
// signal, Ctrl-C), and the command is left to the kernel.
constexpr int64_t kShutdownGraceMs = 2000;
constexpr int64_t kHurriedGraceMs = 200;
constexpr int kInterruptCheckMs = 100;
std::unique_ptr<Transport> makeSgTransport(std::shared_ptr<SgDevices> devices, ReportFn report,
                                           int64_t shutdownGraceMs = kShutdownGraceMs,
                                           std::function<bool()> hurried = {}, FailureFn failed = {},
                                           std::function<void()> interrupted = {});

}  // namespace plat::aspi::sg
