#!/bin/bash
# SPDX-License-Identifier: MIT
# Boots the guest of build-guest.sh with a test's own files and waits for it
# to power off.  PAYLOAD is a directory laid out as the guest's root
# (test/run.sh, test/scsi_debug.args, the program and its libraries); it is
# appended to the base initramfs.  The guest's console goes to LOG.
#
# usage: tools/vm/run-guest.sh GUESTDIR PAYLOAD LOG SECONDS [CPUS]
# CPUS: the guest's processors (default 1); a test that runs programs side
# by side gives it more.
# exit 0: the guest ran /test/run.sh and powered off; 1: it did not (LOG
# says how far it came); 3: qemu is not installed.
set -euo pipefail

guest=${1:?usage: run-guest.sh GUESTDIR PAYLOAD LOG SECONDS}
payload=${2:?}
log=${3:?}
seconds=${4:?}
cpus=${5:-1}
qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || { echo "run-guest: qemu-system-x86_64 is not installed" >&2; exit 3; }

initrd=$(mktemp "${TMPDIR:-/tmp}/quenda-initrd.XXXXXX")
trap 'rm -f "$initrd"' EXIT
{
    cat "$guest/base.cpio.gz"
    (cd "$payload" && find . | cpio -o -H newc --quiet) | gzip -1
} >"$initrd"

: >"$log"
# TCG, not KVM: the guest's speed does not matter, and KVM is not to be had
# (or hangs) on the machines this runs on.  Its files live in memory, and
# sanitized builds of the program and the virtual drive take several times
# their usual memory: 1 GiB let the kernel end a drive server for want of it.
"$qemu" -accel tcg -cpu max -m 3072 -smp "$cpus" -no-reboot \
    -kernel "$guest/vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1" \
    -display none -monitor none -serial "file:$log" &
pid=$!
for _ in $(seq $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "run-guest: the guest did not power off within $seconds seconds" >&2
    exit 1
fi
wait "$pid" || true
# qemu ends with 0 whatever the guest did: the guest's own word decides.
grep -q "QUENDA-GUEST-POWEROFF" "$log"
