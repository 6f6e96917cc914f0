#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The program as it was against the program as it is: the same headless
# runs (the fault-matrix soak's and a few more) with both binaries, every
# record compared byte for byte (tools/differential/differential.py).
#
#   scripts/differential.sh OLD_COMMIT [--every N] [--subset] [--jobs N] [--keep]
#
# OLD_COMMIT is built from a copy of its tree in a temporary folder; the
# new binary is this checkout's, built in build-differential (or in
# $QUENDA_DIFFERENTIAL_BUILD).  Both builds
# are plain (no sanitizers), so that only behaviour is compared.  Prints how
# many runs were compared and how many differ; exit code 1 when any does.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: scripts/differential.sh OLD_COMMIT [differential.py options]" >&2; exit 2; }
old_ref=$1
shift
command -v python3 >/dev/null || { echo "differential.sh: python3 is missing" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6

build() {  # source folder, build folder
  mkdir -p "$2"
  local log=$2/differential-build.log
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQUENDA_BENCH=OFF \
    >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  cmake --build "$2" -j"$jobs" --target quenda >>"$log" 2>&1 || { tail -40 "$log" >&2; exit 1; }
}

old_tree=$(mktemp -d "${TMPDIR:-/tmp}/quenda-old-XXXXXX")
trap 'rm -rf "$old_tree"' EXIT
mkdir "$old_tree/source"
git -C "$here" archive "$old_ref" | tar -x -C "$old_tree/source"
build "$old_tree/source" "$old_tree/build"
new_build=${QUENDA_DIFFERENTIAL_BUILD:-$here/build-differential}
build "$here" "$new_build"
python3 "$here/tools/differential/differential.py" \
  --old "$old_tree/build/quenda" --new "$new_build/quenda" "$@"
