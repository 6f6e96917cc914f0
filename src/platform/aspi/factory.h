// The one place where --aspi chooses the transport behind the manager.
#pragma once

#include <memory>
#include <string>

#include "platform/aspi/transport.h"
#include "platform/machine.h"

namespace plat::aspi {

// The transport named by o.aspi ("sim", or "" for the default); nullptr and
// a one-line error when it cannot be made.  "none" is handled by the manager
// before it asks here.
std::unique_ptr<Transport> makeTransport(const Options& o, std::string& error);

}  // namespace plat::aspi
