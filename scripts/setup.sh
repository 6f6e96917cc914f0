#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a fresh Debian machine for QUENDA, builds it, and then either runs
# a rehearsal session on the simulated bus (`run`) or the whole test suite
# (`test`).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
mode=${1:-run}

packages=(build-essential cmake pkg-config libncurses-dev libgtest-dev googletest
          libiscsi-dev zlib1g-dev libssl-dev)
if [ "$mode" = test ]; then
  # the test suite also drives a real terminal, measures sound, talks to an
  # iSCSI target and boots a guest kernel with SCSI debug devices and the
  # kernel's SCSI target, where standard SCSI and tape tools drive a virtual
  # drive too
  packages+=(tmux sox tgt iproute2 clang libclang-rt-dev qemu-system-x86 busybox-static cpio
             kmod xz-utils zstd python3 sg3-utils mt-st)
  # and builds the Debian package, checks it, and lints and reads the manual;
  # checks the bash completion where bash-completion loads it
  packages+=(debhelper dpkg-dev lintian groff-base mandoc man-db bash-completion)
  # and rolls firmware out with the Ansible role over SSH to network namespaces
  packages+=(ansible-core openssh-server openssh-client iproute2 jq)
  # and keeps the house rules: formatting and clang-tidy's checks
  packages+=(clang-format clang-tidy)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run:  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)

case "$mode" in
  run)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQUENDA_BENCH=OFF >/dev/null
    cmake --build build -j"$jobs" --target quenda quenda-mkimage
    mkdir -p build/rehearsal
    cd build/rehearsal
    ../quenda-mkimage --family 3 --revision 0200 --output 0200.ORV
    echo "Rehearsal on the simulated bus: two KMT-6000 drives at SCSI IDs 2 and 4."
    echo "Press Enter to confirm, then a digit when asked (0 writes again, 9 quits)."
    exec ../quenda --aspi=sim --drive=2:KMT-6000,rev=0100 --drive=4:KMT-6000,rev=0100 \
      --speaker=auto -- -s -e3 -d6 -f0200.ORV
    ;;
  test)
    cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDA_WERROR=ON \
      -DQUENDA_SANITIZE=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
    cmake --build build-test -j"$jobs"
    failed=0
    # The concurrency tests under the thread sanitizer, and a short fixed
    # budget for every fuzz target; longer runs: scripts/fuzz.sh SECONDS.
    echo "== house rules: formatting, licence lines, clang-tidy =="
    scripts/lint.sh build-test || failed=1
    echo "== thread sanitizer =="
    scripts/tsan.sh || failed=1
    echo "== fuzzing, 20 s per target =="
    scripts/fuzz.sh 20 || failed=1
    echo "== test suite (address and undefined-behaviour sanitizers) =="
    (cd build-test && ctest -j"$jobs" --output-on-failure --timeout 1200) || failed=1
    exit $failed
    ;;
  *)
    echo "usage: scripts/setup.sh run|test" >&2
    exit 2
    ;;
esac
