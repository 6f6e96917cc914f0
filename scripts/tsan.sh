#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tests and the binary with the thread sanitizer (build-tsan) and
# runs the concurrency tests: the simulated bus completing requests from its
# service thread under the real clock (the ASPI manager's test, the program's
# scan and broadcasts, and a start-up of the binary itself), the shared bytes
# between a completer and a poller, the far entries registered from many
# threads, and the service threads of the SCSI generic and iSCSI transports
# (the iSCSI ones skip themselves where no local target can be started).
#
#   scripts/tsan.sh [extra ctest arguments]
#
# Any data race or lock-order report fails the run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TSAN_BUILD:-$here/build-tsan}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDA_TSAN=ON -DQUENDA_WERROR=ON \
  -DQUENDA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target quenda quenda_unit_tests >/dev/null

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66 ${TSAN_OPTIONS:-}"

# The tests by name (gtest suite.test as ctest knows them).
pattern='RealClock|ManyThreads|StatusStoredLast|SgBus\.|IscsiOnTgt\.|IscsiLogin\.'
(cd "$build" && ctest -R "$pattern" --output-on-failure -j"$jobs" "$@")
count=$(cd "$build" && ctest -N -R "$pattern" | awk '/Total Tests:/ {print $3}')

# The binary on the real clock: start-up, the scan of seven drives answering
# from the service thread (one of them late, one never), the confirmation
# declined.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$build/quenda" --screen=none --clock=real --speaker=off --aspi=sim --keys='n\r' \
  --drive=0:KMT-6000 --drive=1:KMT-6000,late=12:1500 --drive=2:KMT-6000,hang=00 --drive=4:KMT-6000 \
  --drive=6:KMT-6000,late=00:400 -- -s -e3 -d6 -ffw.img >/dev/null 2>"$work/stderr") || {
  echo "tsan.sh: the binary's real-clock run failed:" >&2
  cat "$work/stderr" >&2
  exit 1
}
echo "tsan: $count concurrency tests and one real-clock run of the binary, no report"
