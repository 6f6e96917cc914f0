// SPDX-License-Identifier: MIT
// SCSI ID scan and drive identification.
#pragma once

#include <cstdint>

void scanTargets(uint8_t scan);
void clearIdentities(int16_t which);
