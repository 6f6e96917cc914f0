// SPDX-License-Identifier: MIT
// The one place where --aspi chooses the transport behind the manager.
#pragma once

#include <memory>
#include <string>

#include "platform/aspi/transport.h"
#include "platform/options.h"

namespace plat::aspi {

// Whether the options mean the simulated bus: --aspi=sim, or no --aspi with
// the virtual clock or a --drive.
bool meansSimulatedBus(const Options& o);

// The transport the options mean, as the records name it: "sim", "sg",
// "iscsi" or "none".
std::string transportName(const Options& o);

// The transport named by o.aspi ("sim", or "" for the default); nullptr and
// a one-line error when it cannot be made.  "none" is handled by the manager
// before it asks here.
std::unique_ptr<Transport> makeTransport(const Options& o, std::string& error);

// The real transport o.aspi names (sg, the default, or iscsi:URL[,URL...]),
// without the checks of makeTransport on --drive and the clock; nullptr and
// a one-line error when it cannot be made.
std::unique_ptr<Transport> makeRealTransport(const Options& o, std::string& error);

}  // namespace plat::aspi
