// SPDX-License-Identifier: MIT
// --list-drives: what the chosen transport presents to the program and what
// it leaves out, without running the program.
#pragma once

#include <string>
#include <vector>

#include "platform/aspi/transport.h"

namespace plat::aspi {

// The list: a line per host adapter, each followed by a line per device
// presented on it, then a line per device left out and why.
//   -a1       host adapter "mpt3sas", SCSI ID 7
//   -a1 -id5  host 7 7:0:5:0  /dev/sg6 /dev/nst0  "KESTREL" "KMT-6000" "0200"
//   left out  host 0 0:0:0:0  /dev/sg0  "ATA" "SAMSUNG SSD 870" "1B6Q": type 0, disk: not a tape drive
std::string listingText(Transport& transport, const std::vector<FoundDevice>& found);

// The same list as one JSON document (--list-drives=json; man/quenda.1
// shows it): the transport, the adapters, the drives presented, the devices
// left out with why, the transport's failures, and the hint when nothing is
// presented (null otherwise).
std::string listingJson(const std::string& transportName, Transport& transport,
                        const std::vector<FoundDevice>& found, const std::vector<TransportFailure>& failures,
                        const std::string& hint);

// Makes the transport the options name, prints its list on standard output
// (and on standard error why nothing is there) and shuts it down.  The exit
// code: 0 when every part of the transport was reached and a drive is
// presented, kListNoDrive when it was reached and presents none,
// kListUnreached when a part of it could not be reached (no SCSI host, no
// SCSI generic driver, an iSCSI login that failed), 2 when the options do not
// make a transport.
constexpr int kListNoDrive = 1;
constexpr int kListUnreached = 3;
int listDrives();

}  // namespace plat::aspi
