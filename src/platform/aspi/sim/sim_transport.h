// SPDX-License-Identifier: MIT
// The simulated SCSI bus: host adapters at SCSI ID 7 with simulated drives.
// Under the virtual clock answers arrive at their due time through
// clock::scheduleAt; under the real clock from a service thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/aspi/sim/sim_config.h"
#include "platform/aspi/transport.h"

namespace plat::aspi::sim {

// Builds the bus from --adapters and the --drive texts; nullptr and error
// (naming the bad part) when they do not make a bus.
std::unique_ptr<Transport> makeSimTransport(int adapters, const std::vector<std::string>& drives,
                                            std::string& error);

constexpr const char* kManagerId = "QUENDA ASPI SIM";
constexpr const char* kAdapterIdPrefix = "SIM SCSI BUS ";

}  // namespace plat::aspi::sim
