#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fault-matrix soak on the simulated bus: every fault key of the
# simulated drives alone and in pairs, for each drive family, in tape mode,
# SCSI mode and both, one to seven drives at random IDs (fixed seed), each
# run checked against what its faults must give (tools/soak/soak.py).
#
#   scripts/soak.sh [--subset] [--seed N] [--jobs N] [--only I,J] [--keep]
#
# Uses $QUENDA_BINARY when set; otherwise builds build-soak (address and
# undefined behaviour sanitizers) first.  Prints the figures: runs, drives,
# faults, mismatches, crashes, hangs.  Exit code 1 when anything is off.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
command -v python3 >/dev/null || { echo "soak.sh: python3 is missing" >&2; exit 1; }
bin=${QUENDA_BINARY:-}
if [ -z "$bin" ]; then
  build=$here/build-soak
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDA_SANITIZE=ON \
    -DBUILD_TESTING=OFF -DQUENDA_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target quenda >/dev/null
  bin=$build/quenda
fi
exec python3 "$here/tools/soak/soak.py" --binary "$bin" "$@"
