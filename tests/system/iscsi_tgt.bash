# SPDX-License-Identifier: MIT
# Sourced by the iscsi_*.sh system tests: a private tgtd (Debian's tgt) on a
# loopback port of its own with its own control port, with tape LUNs made by
# tgtimg; the program run headless against it; and what it leaves on the
# screen.  Needs QUENDA_BINARY and QUENDA_MKIMAGE.  Exit 77: skipped.

TGTD=/usr/sbin/tgtd
TGTADM=/usr/sbin/tgtadm
TGTIMG=/usr/sbin/tgtimg
IQN=iqn.2026-12.local.quenda:tapes
WORK=
TGTD_PID=
QUENDA_PID=
RC=
QUENDA_OPTIONS=()

skip() {
    echo "SKIP: $*"
    exit 77
}

fail() {
    echo "FAIL: $*"
    if [ -n "$WORK" ]; then
        echo "--- standard error"
        cat "$WORK/err" 2>/dev/null
        echo "--- the screen's text"
        screen_text 2>/dev/null | grep -v '^-*$' | tail -60
    fi
    exit 1
}

tgt_require() {
    [ -x "$QUENDA_BINARY" ] || fail "QUENDA_BINARY is not set to the built program"
    [ -x "$QUENDA_MKIMAGE" ] || fail "QUENDA_MKIMAGE is not set to the built image tool"
    for tool in "$TGTD" "$TGTADM" "$TGTIMG"; do
        [ -x "$tool" ] || skip "$tool is not installed (Debian package tgt)"
    done
    [ "$(id -u)" = 0 ] || skip "tgtd needs root"
    if "$QUENDA_BINARY" --screen=none --aspi=iscsi:iscsi://127.0.0.1:1/iqn.x --clock=virtual 2>&1 |
        grep -q "has no iSCSI"; then
        skip "this build has no iSCSI (libiscsi-dev was missing)"
    fi
}

adm() {
    "$TGTADM" -C "$CTL" "$@"
}

# tgt_start N [DISK_LUN]: a target of N tape LUNs (LUN 0 is tgt's own
# controller), and a disk LUN on a backing file at DISK_LUN; URL.  With
# TGT_DEBUG=1 tgtd logs every command it takes (tgt_opcodes).
tgt_start() {
    WORK=$(mktemp -d /tmp/quenda-iscsi.XXXXXX)
    trap tgt_cleanup EXIT
    local up= attempt i lun
    for attempt in 1 2 3 4 5; do
        PORT=$((20000 + RANDOM % 30000))
        CTL=$((1000 + RANDOM % 30000))  # tgtd takes control ports up to 32767
        "$TGTD" -f -C "$CTL" --iscsi portal=127.0.0.1:$PORT ${TGT_DEBUG:+-d 1} >"$WORK/tgtd.log" 2>&1 &
        TGTD_PID=$!
        for i in $(seq 100); do
            kill -0 "$TGTD_PID" 2>/dev/null || break
            if adm --op show --mode sys >/dev/null 2>&1; then
                up=1
                break
            fi
            sleep 0.05
        done
        # A portal that cannot be bound does not stop tgtd: it only says so.
        if [ -n "$up" ] && ! grep -q "failed to create/bind to portal" "$WORK/tgtd.log"; then
            break
        fi
        up=
        tgt_stop
    done
    [ -n "$up" ] || fail "tgtd did not start: $(tail -3 "$WORK/tgtd.log")"
    adm --lld iscsi --op new --mode target --tid 1 -T "$IQN" || fail "tgtadm cannot make the target"
    for lun in $(seq "$1"); do
        "$TGTIMG" --op new --device-type tape --barcode=Q$lun --size=4 --type=data \
            --file="$WORK/tape$lun" >/dev/null || fail "tgtimg cannot make tape $lun"
        adm --lld iscsi --op new --mode logicalunit --tid 1 --lun "$lun" --device-type tape \
            --bstype ssc -b "$WORK/tape$lun" || fail "tgtadm cannot make LUN $lun"
    done
    if [ -n "${2:-}" ]; then
        truncate -s 1M "$WORK/disk" || fail "cannot make the disk's backing file"
        adm --lld iscsi --op new --mode logicalunit --tid 1 --lun "$2" --device-type disk \
            -b "$WORK/disk" || fail "tgtadm cannot make the disk LUN $2"
    fi
    adm --lld iscsi --op bind --mode target --tid 1 -I ALL || fail "tgtadm cannot bind the target"
    URL="iscsi://127.0.0.1:$PORT/$IQN"
}

# tgt_opcodes LUN: the opcodes of the commands tgtd took for LUN since
# tgt_mark (or since it started), one of each, sorted (TGT_DEBUG=1; its log
# has "target_cmd_queue(N) TASK OPCODE LUN").
tgt_opcodes() {
    awk -v lun="$1" -v from="${TGT_MARK:-0}" \
        'NR > from && /target_cmd_queue\(/ && $NF == lun { print $(NF - 1) }' "$WORK/tgtd.log" | sort -u | tr '\n' ' '
}

# tgt_mark: later tgt_opcodes and tgt_logins count from here on.
tgt_mark() {
    TGT_MARK=$(wc -l <"$WORK/tgtd.log")
}

# tgt_logins: the connections tgtd accepted since tgt_mark (TGT_DEBUG=1).
tgt_logins() {
    awk -v from="${TGT_MARK:-0}" 'NR > from && /accept_connection\(/' "$WORK/tgtd.log" | wc -l
}

# tgt_commands: the commands tgtd took for any LUN since tgt_mark.
tgt_commands() {
    awk -v from="${TGT_MARK:-0}" 'NR > from && /target_cmd_queue\(/' "$WORK/tgtd.log" | wc -l
}

# tgtd ignores SIGTERM: offline, the target away, then the system.
tgt_stop() {
    [ -n "$TGTD_PID" ] || return 0
    kill -CONT "$TGTD_PID" 2>/dev/null
    if kill -0 "$TGTD_PID" 2>/dev/null; then
        adm --op update --mode sys --name State -v offline >/dev/null 2>&1
        adm --lld iscsi --op delete --mode target --tid 1 --force >/dev/null 2>&1
        adm --op delete --mode system >/dev/null 2>&1
        local i
        for i in $(seq 100); do
            kill -0 "$TGTD_PID" 2>/dev/null || break
            sleep 0.05
        done
        kill -KILL "$TGTD_PID" 2>/dev/null
    fi
    wait "$TGTD_PID" 2>/dev/null
    rm -f "/var/run/tgtd/socket.$CTL" "/var/run/tgtd/socket.$CTL.lock"
    TGTD_PID=
}

# The target dies at once, as on a crash.
tgt_kill() {
    kill -KILL "$TGTD_PID"
    wait "$TGTD_PID" 2>/dev/null
    rm -f "/var/run/tgtd/socket.$CTL" "/var/run/tgtd/socket.$CTL.lock"
    TGTD_PID=
}

tgt_cleanup() {
    if [ -n "$QUENDA_PID" ]; then
        kill -KILL "$QUENDA_PID" 2>/dev/null
        wait "$QUENDA_PID" 2>/dev/null
    fi
    tgt_stop
    [ -n "$WORK" ] && rm -rf "$WORK"
}

make_image() {
    "$QUENDA_MKIMAGE" --family "$1" --revision 0200 --output "$WORK/fw.img" >/dev/null ||
        fail "quenda-mkimage cannot make the image"
}

# image_state FILE: its mode, owner, size, times and checksum, to compare.
image_state() {
    stat -c '%a %u:%g %s %y %z' "$1" && cksum <"$1"
}

# quenda_start KEYS ARGS...: the program headless against the target, in the
# background, in WORK, with its trace in WORK/trace; more platform options
# (a later one wins) in the array QUENDA_OPTIONS.
quenda_start() {
    local keys=$1
    shift
    (cd "$WORK" && exec "$QUENDA_BINARY" --screen=none --speaker=off "--aspi=iscsi:$URL" \
        --snapshots="$WORK/snapshots" --transcript="$WORK/transcript" --trace="$WORK/trace" \
        "--keys=$keys" "${QUENDA_OPTIONS[@]}" -- "$@" >"$WORK/out" 2>"$WORK/err") &
    QUENDA_PID=$!
}

# quenda_wait SECONDS: its exit code in RC; a run that takes longer hangs.
quenda_wait() {
    local i
    for i in $(seq $(($1 * 10))); do
        kill -0 "$QUENDA_PID" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$QUENDA_PID" 2>/dev/null; then
        kill -KILL "$QUENDA_PID"
        wait "$QUENDA_PID" 2>/dev/null
        QUENDA_PID=
        fail "the run did not end within $1 seconds"
    fi
    wait "$QUENDA_PID"
    RC=$?
    QUENDA_PID=
}

# Standard error without the summary of the drives the program ends with
# ("quenda: -a1 ID 2 IET VIRTUAL-TA 0001: Fail (...)").
stderr_besides_summary() {
    grep -v '^quenda: -a[0-9]* ID [0-9]* ' "$WORK/err"
}

# Everything the program wrote, line by line (from its transcript).
screen_text() {
    awk '{
        if (match($0, /"text":"([^"\\]|\\.)*"/)) printf "%s", substr($0, RSTART + 8, RLENGTH - 9)
        else if ($0 ~ /"eol":true/ || $0 ~ /"clear":true/) printf "\n"
    }' "$WORK/transcript"
}

expect_text() {
    screen_text | grep -qF -- "$1" || fail "the screen never showed: $1"
}

refuse_text() {
    if screen_text | grep -qF -- "$1"; then fail "the screen showed: $1"; fi
}

# wait_for_text TEXT SECONDS
wait_for_text() {
    local i
    for i in $(seq $(($2 * 10))); do
        screen_text 2>/dev/null | grep -qF -- "$1" && return 0
        kill -0 "$QUENDA_PID" 2>/dev/null || fail "the run ended before showing: $1"
        sleep 0.1
    done
    fail "the screen did not show within $2 seconds: $1"
}
