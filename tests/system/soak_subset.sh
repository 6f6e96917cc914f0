#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fixed subset of the fault-matrix soak (tools/soak/soak.py --subset):
# every fault key alone, and a sample of the pairs, in tape mode, SCSI mode
# and both, each run checked against what its faults must give.
set -u
command -v python3 >/dev/null || { echo "python3 is missing"; exit 77; }
bin=${QUENDA_BINARY:?QUENDA_BINARY must name the binary}
src=${QUENDA_SOURCE_DIR:?QUENDA_SOURCE_DIR must name the source tree}
exec python3 "$src/tools/soak/soak.py" --binary "$bin" --subset --jobs "$(nproc 2>/dev/null || echo 2)" --show 10
