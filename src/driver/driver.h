// SPDX-License-Identifier: MIT
// Program entry, run sequence and command line.
#pragma once

#include <cstdint>

// The program's entry: the fixed run sequence.  Returns the exit code of the
// orderly end (0); every other end leaves through plat::exitProgram.
int quendaMain();
void reportDiskAndMemory();
void buildLabels();  // modeLabel and unitLabel from Settings
void parseCommandLine();
