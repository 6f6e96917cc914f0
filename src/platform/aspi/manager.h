// SPDX-License-Identifier: MIT
// The ASPI manager: the character device "SCSIMGR$" that gives the entry
// point, the resident entry that takes request blocks, and the background
// completion of their requests through a transport.  docs/simulated-bus.md
// describes what it does with each block; transport.h the way to the devices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/aspi/transport.h"
#include "platform/services.h"

namespace plat::aspi {

constexpr const char* kDeviceName = "SCSIMGR$";
constexpr FarPtr kEntryPoint{0x0012, 0x0C5A};  // offset, segment

// Reads plat::options(): --aspi (none: no device), --adapters and --drive
// (checked here), --aspi-fault, --trace.  false: error holds one line that
// names the bad part (the binary prints it and exits with 2).
bool startManager(std::string& error);
// The devices the running manager's transport presents to the program (none
// without a manager).  Asks the transport, which sends nothing but INQUIRY.
std::vector<FoundDevice> presentedDevices();
// The serial number of the drive at adapter (0-based) and target as the
// running manager's transport knows it without asking the drive; empty when
// it does not (or there is no manager).
std::string knownSerial(int adapter, int target);

// Ends the transport's threads and flushes the trace.  The device and the
// entry stay registered until the next boot; the entry does nothing then.
void stopManager();

// As startManager, on the given transport instead of the one --aspi names
// (tests use it for transports that behave in ways the simulated bus does
// not, such as a completion that arrives after a withdraw).
bool startManagerWith(std::unique_ptr<Transport> transport, std::string& error);

}  // namespace plat::aspi
