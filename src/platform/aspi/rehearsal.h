// SPDX-License-Identifier: MIT
// --rehearse: the drives of a real transport, simulated.  The real transport
// is asked for its devices (which reads their INQUIRY data and sends nothing
// else); the run then goes to the simulated bus with one simulated drive per
// presented device, at the same host adapter and SCSI ID, with the same
// INQUIRY fields, behind the real adapters' identification.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aspi/transport.h"
#include "platform/options.h"

namespace plat::aspi {

// The simulated model of a drive whose INQUIRY product field is product
// (trailing blanks cut): the family whose product it is, else "other".
std::string modelOfProduct(std::string_view product);

// The --drive texts of the simulated drives like the presented devices of
// found (IDs beyond 0-6 and adapters beyond 8 have no simulated place and
// are left out: the program never reaches them either).
std::vector<std::string> rehearsalDrives(const std::vector<FoundDevice>& found);

// Why the options cannot make a rehearsal (one line), or empty.  The
// simulated run may go on the virtual clock: only INQUIRY reaches the real
// drives, before the run begins.
std::string rehearsalRefusal(const Options& o);

// The rehearsal of real: its devices, read once, become simulated drives;
// real is shut down before this returns.  nullptr and a one-line error when
// the simulated bus cannot hold them.
std::unique_ptr<Transport> rehearse(Transport& real, std::string& error);

// The rehearsal of the real transport the options name (rehearsalRefusal
// checked first).  When the real transport presents no drive the run ends
// there, with one line and exit code kNothingToRehearse (ProgramExit).
constexpr int kNothingToRehearse = 1;
std::unique_ptr<Transport> makeRehearsal(const Options& o, std::string& error);

}  // namespace plat::aspi
