# SPDX-License-Identifier: MIT
# What the tests that boot the qemu guest of tools/vm share: the checks of
# what they need, the guest image, the payload the guest starts with (the
# program at /test/quenda and a root user), the boot, and the end that keeps
# the guest's console.  Sourced by a test (or a bench of bench/), after it
# set GUEST_TEST to its name (the console is kept as
# $PWD/$GUEST_TEST.console.log on failure).
#   guest_begin        checks, builds the guest and makes $work, $payload,
#                      $log ($src is the source tree, $guest the image)
#   guest_stage P D    stages program P with its libraries at $payload/D
#   guest_users LINE.. more users than root (passwd lines; each one's group)
#   guest_boot S [C]   boots it with $payload for at most S seconds on C CPUs
#   guest_unpack DIR   unpacks into DIR what the guest printed on its console
#                      between "=== ARCHIVE" and "=== END" (a base64 tar.gz)
#   guest_die TEXT     fails the test with the end of the console
#   skip TEXT          skips the test (exit 77)

skip() {
    echo "SKIP: $*"
    exit 77
}

guest_die() {
    echo "FAIL: $*"
    if [ -f "${log:-}" ]; then
        cp "$log" "$PWD/${GUEST_TEST:-guest}.console.log"
        echo "--- the guest's console (all of it in $PWD/${GUEST_TEST:-guest}.console.log), its end:"
        tr -d '\r' <"$log" | tail -40
    fi
    exit 1
}

src=${QUENDA_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

guest_begin() {
    [ -x "${QUENDA_BINARY:-}" ] || guest_die "QUENDA_BINARY is not set to the built program"
    [ -x "${QUENDA_MKIMAGE:-}" ] || guest_die "QUENDA_MKIMAGE is not set to the built image tool"
    command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
    guest=$PWD/vm-guest
    bash "$src/tools/vm/build-guest.sh" "$guest"
    case $? in
    0) ;;
    3) skip "no guest kernel can be had here (see the line above)" ;;
    *) guest_die "the guest image cannot be built" ;;
    esac
    work=$(mktemp -d "/tmp/quenda-${GUEST_TEST:-guest}.XXXXXX")
    # shellcheck disable=SC2064 # $work is fixed from here on
    trap "rm -rf '$work'" EXIT
    payload=$work/payload
    log=$work/console.log
    mkdir -p "$payload/test" "$payload/etc"
    guest_stage "$QUENDA_BINARY" test/quenda
    echo "root:x:0:0::/:/bin/sh" >"$payload/etc/passwd"
    printf 'root:x:0:\n' >"$payload/etc/group"
}

guest_stage() {
    bash "$src/tools/vm/stage-program.sh" "$1" "$payload" "$2" || guest_die "cannot stage $1"
}

guest_users() {
    local line
    for line in "$@"; do
        echo "$line" >>"$payload/etc/passwd"
        echo "$(cut -d: -f1 <<<"$line"):x:$(cut -d: -f4 <<<"$line"):" >>"$payload/etc/group"
    done
}

guest_boot() {
    bash "$src/tools/vm/run-guest.sh" "$guest" "$payload" "$log" "$1" "${2:-1}"
    case $? in
    0) ;;
    3) skip "qemu-system-x86_64 cannot be run" ;;
    *) guest_die "the guest did not finish" ;;
    esac
}

guest_unpack() {
    mkdir -p "$1"
    tr -d '\r' <"$log" | awk '$0 == "=== END" {f = 0} f {print} $0 == "=== ARCHIVE" {f = 1}' | base64 -d |
        tar -C "$1" -xzf - || guest_die "the guest's archive cannot be read"
}
