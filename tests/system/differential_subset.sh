#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The differential run's subset (tools/differential/differential.py
# --subset): the soak subset's runs and the extra command lines, each run
# twice and every record compared byte for byte.  With
# QUENDA_DIFFERENTIAL_OLD naming another build's binary the two builds are
# compared; without it the one binary is run twice, which shows that a run's
# records depend on nothing but its command line (what the differential
# comparison of two builds rests on).
set -u
command -v python3 >/dev/null || { echo "python3 is missing"; exit 77; }
bin=${QUENDA_BINARY:?QUENDA_BINARY must name the binary}
src=${QUENDA_SOURCE_DIR:?QUENDA_SOURCE_DIR must name the source tree}
old=${QUENDA_DIFFERENTIAL_OLD:-$bin}
exec python3 "$src/tools/differential/differential.py" --old "$old" --new "$bin" --subset \
  --jobs "$(nproc 2>/dev/null || echo 2)"
