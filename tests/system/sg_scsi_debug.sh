#!/bin/bash
# The SCSI generic transport against the kernel's scsi_debug, in a qemu guest
# (tools/vm): a device of the sequential-access type at SCSI ID 0 of host
# adapter 1, driven through /dev/sg0 by the whole program, headless, with a
# key script.  In this kernel scsi_debug still handles commands as a disk:
# WRITE BUFFER modes 2 and 5 succeed, the vendor command is rejected with
# ILLEGAL REQUEST, and a device reset leaves a unit attention.
#   -s -e3 -d6: the scan line, 20 good WRITE BUFFERs, the mode 5 reprogram
#               start " good", the countdown, the reset, " Changeless"
#   -s -e1 -d2: the vendor reprogram command fails with 05-20:00-00
#   not root:   /dev/sg0 cannot be opened, said once, and ID 0 is empty
# The guest image is built once into the build directory and reused.
set -u

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    if [ -f "${log:-}" ]; then
        cp "$log" "$PWD/sg_scsi_debug.console.log"
        echo "--- the guest's console (all of it in $PWD/sg_scsi_debug.console.log), its end:"
        tr -d '\r' <"$log" | tail -40
    fi
    exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
src=${QUENDA_SOURCE_DIR:-$here/../..}
[ -x "${QUENDA_BINARY:-}" ] || fail "QUENDA_BINARY is not set to the built program"
[ -x "${QUENDA_MKIMAGE:-}" ] || fail "QUENDA_MKIMAGE is not set to the built image tool"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"

guest=$PWD/vm-guest
bash "$src/tools/vm/build-guest.sh" "$guest"
case $? in
0) ;;
3) skip "no guest kernel can be had here (see the line above)" ;;
*) fail "the guest image cannot be built" ;;
esac

work=$(mktemp -d /tmp/quenda-sg.XXXXXX)
trap 'rm -rf "$work"' EXIT
payload=$work/payload
mkdir -p "$payload/test" "$payload/etc"
bash "$src/tools/vm/stage-program.sh" "$QUENDA_BINARY" "$payload" test/quenda || fail "cannot stage the program"
"$QUENDA_MKIMAGE" --family 3 --revision 0200 --output "$payload/test/fw3.img" >/dev/null || fail "mkimage"
"$QUENDA_MKIMAGE" --family 1 --revision 0200 --output "$payload/test/fw1.img" >/dev/null || fail "mkimage"
echo "ptype=1" >"$payload/test/scsi_debug.args"
echo "root:x:0:0::/:/bin/sh" >"$payload/etc/passwd"
echo "tester:x:1000:1000::/tmp:/bin/sh" >>"$payload/etc/passwd"
printf 'root:x:0:\ntester:x:1000:\n' >"$payload/etc/group"
cat >"$payload/test/run.sh" <<'GUEST'
#!/bin/sh
# In the guest: each run's screen text, trace and standard error between
# markers on the console.
for i in $(seq 100); do [ -e /sys/class/scsi_generic/sg0 ] && break; sleep 0.1; done
flat='{ if (match($0, /"text":"([^"\\]|\\.)*"/)) printf "%s", substr($0, RSTART + 8, RLENGTH - 9);
        else if ($0 ~ /"eol":true/ || $0 ~ /"clear":true/) printf "\n" }'
run() {
    name=$1
    shift
    rm -f /tmp/transcript /tmp/trace
    timeout 300 "$@" --screen=none --speaker=off --aspi=sg --transcript=/tmp/transcript \
        --trace=/tmp/trace "$KEYS" -- $ARGS >/tmp/out 2>/tmp/err
    echo "=== RC $name $?"
    echo "=== BEGIN $name.screen"
    awk "$flat" /tmp/transcript
    echo
    echo "=== END $name.screen"
    echo "=== BEGIN $name.trace"
    cat /tmp/trace
    echo "=== END $name.trace"
    echo "=== BEGIN $name.err"
    cat /tmp/err
    echo "=== END $name.err"
}
cd /test
KEYS='--keys=\r99' ARGS='-s -e3 -d6 -ffw3.img' run family3 ./quenda
KEYS='--keys=\r99' ARGS='-s -e1 -d2 -ffw1.img' run family1 ./quenda
chmod 755 /test
chmod 1777 /tmp
KEYS='--keys=n\r' ARGS='-s -e3 -d6 -ffw3.img' run tester su -s /bin/sh tester -c /test/quenda\ \"\$@\" --
GUEST
chmod +x "$payload/test/run.sh"

log=$work/console.log
bash "$src/tools/vm/run-guest.sh" "$guest" "$payload" "$log" 400
case $? in
0) ;;
3) skip "qemu-system-x86_64 cannot be run" ;;
*) fail "the guest did not finish" ;;
esac

section() {
    tr -d '\r' <"$log" | awk -v name="$1" '$0 == "=== END " name {f = 0} f {print} $0 == "=== BEGIN " name {f = 1}'
}
rc_of() {
    tr -d '\r' <"$log" | awk -v name="$1" '$1 == "===" && $2 == "RC" && $3 == name {print $4}'
}
expect() {  # expect SECTION TEXT
    section "$1" | grep -qF -- "$2" || fail "$1 never showed: $2"
}
count_completions() {  # count_completions SECTION CDB-PREFIX STATUS
    section "$1" | grep '"event":"complete"' | grep -i "\"cdb\":\"$2" | grep -c "\"status\":$3,"
}

# SCSI mode, family 3: everything succeeds and the identity stays.
[ "$(rc_of family3)" = 0 ] || fail "the family 3 run ended with code $(rc_of family3)"
expect family3.screen "ID:0 "
expect family3.screen "Linux...scsi_debug......0191"
writes=$(count_completions family3.trace 3b02 1)
[ "$writes" = 20 ] || fail "$writes good WRITE BUFFER mode 2 commands, not 20"
[ "$(count_completions family3.trace 3b02 4)" = 0 ] || fail "a WRITE BUFFER mode 2 failed"
[ "$(count_completions family3.trace 3b05 1)" = 1 ] || fail "no good WRITE BUFFER mode 5"
expect family3.screen "ID:0 Reprogram start good"
expect family3.screen " Wait ... 1"
expect family3.screen "Send Bus_device_reset to All device !"
section family3.trace | grep '"event":"complete","command":4,' | grep '"target":0,' | grep -q '"status":1,' ||
    fail "the device reset of ID 0 did not complete well"
# The reset reached the device: its next TEST UNIT READY meets the unit
# attention 06-29:00 that a reset leaves.
section family3.trace | awk '
    /"event":"complete","command":4,/ && /"target":0,/ {reset = 1}
    reset && /"event":"complete","command":2,/ && /"target":0,/ && /"cdb":"000000000000"/ {
        if ($0 ~ /"status":4,/ && $0 ~ /"sense":"700006000000000A0000000029/) found = 1
        exit
    }
    END {exit !found}' || fail "no unit attention after the device reset"
expect family3.screen " ID:0 Linux scsi_debug 0191 -> Linux scsi_debug 0191 Changeless"
[ -z "$(section family3.err)" ] || fail "the family 3 run wrote to standard error: $(section family3.err)"

# SCSI mode, family 1: the vendor reprogram command is refused.
[ "$(rc_of family1)" = 0 ] || fail "the family 1 run ended with code $(rc_of family1)"
writes=$(count_completions family1.trace 3b02 1)
[ "$writes" = 12 ] || fail "$writes good WRITE BUFFER mode 2 commands, not 12"
[ "$(count_completions family1.trace e0 4)" -ge 1 ] || fail "the vendor command did not fail"
expect family1.screen "ID:0 Reprogram start fail 05-20:00-00"

# Without the right to open /dev/sg0: told once on standard error, no drive.
[ "$(rc_of tester)" = 0 ] || fail "the unprivileged run ended with code $(rc_of tester)"
expect tester.err "/dev/sg0 cannot be opened: it needs read and write permission"
expect tester.err "SCSI ID 0 of host adapter 1 is left out"
[ "$(section tester.err | grep -c .)" = 1 ] || fail "not one line on standard error: $(section tester.err)"
if section tester.screen | grep -qF "Linux...scsi_debug"; then fail "the unprivileged run found the device"; fi
echo PASS
