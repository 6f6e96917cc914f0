// SPDX-License-Identifier: MIT
// The drive model of the simulated bus behind a ring: each command the kernel
// queues goes to the same SimDrive as on the simulated bus, and the drive's
// outcome becomes what the ring can carry back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/aspi/sim/sim_drive.h"
#include "ring.h"

namespace vdrive {

// The outcome of one command of the model as the ring answers it: a drive
// that does not answer (no selection, a command that hangs) holds the
// command; a transfer length that the drive does not take (the simulated
// bus's data overrun) is CHECK CONDITION, ILLEGAL REQUEST, parameter list
// length error (05-1A:00).
Answer answerOf(const plat::aspi::sim::SimDrive::Outcome& outcome, bool reads);

class ModelDevice : public Device {
public:
    // latency: answers wait as long as the model says the drive takes.
    // log: one line per command and task management function, or nullptr.
    ModelDevice(plat::aspi::sim::DriveDescription desc, bool latency, std::string name = {}, FILE* log = nullptr);

    Answer command(const Command& c, int64_t nowMs) override;
    void taskManagement(uint8_t tmrType, int64_t nowMs) override;

    const plat::aspi::sim::SimDrive& drive() const { return drive_; }

private:
    plat::aspi::sim::SimDrive drive_;
    bool latency_;
    std::string name_;
    FILE* log_;
};

}  // namespace vdrive
