#!/bin/bash
# SPDX-License-Identifier: MIT
# The URL forms of --aspi=iscsi: against tgt with two targets: a portal URL
# (no target) discovers both (SendTargets) and the drive list shows each as
# a host adapter with its tape LUNs, while a run or a rehearsal with it is
# refused and names the targets; a URL with a LUN presents that LUN alone
# and asks the target nothing about the others; a header digest is offered
# as given; the same target twice and an initiator name that is no iSCSI
# name are refused (exit 2) before anything reaches the target.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
TGT_DEBUG=1
tgt_start 2
make_image 3
IQN2=iqn.2026-12.local.quenda:more
adm --lld iscsi --op new --mode target --tid 2 -T "$IQN2" || fail "tgtadm cannot make the second target"
"$TGTIMG" --op new --device-type tape --barcode=R1 --size=4 --type=data --file="$WORK/more1" >/dev/null ||
    fail "tgtimg cannot make the second target's tape"
adm --lld iscsi --op new --mode logicalunit --tid 2 --lun 3 --device-type tape --bstype ssc -b "$WORK/more1" ||
    fail "tgtadm cannot make the second target's LUN"
adm --lld iscsi --op bind --mode target --tid 2 -I ALL || fail "tgtadm cannot bind the second target"
PORTAL="iscsi://127.0.0.1:$PORT"
TARGET1="$PORTAL/$IQN"
TARGET2="$PORTAL/$IQN2"

# run_with ASPI KEYS ARGS...: a headless run with --aspi=iscsi:ASPI (more
# platform options in QUENDA_OPTIONS); output in WORK/out, WORK/err.
run_with() {
    local saved=$URL
    URL=$1
    shift
    rm -f "$WORK/transcript" "$WORK/out" "$WORK/err"
    quenda_start "$@"
    quenda_wait 120
    URL=$saved
}

# --- a portal: both targets, each one host adapter ---------------------------
tgt_mark
QUENDA_OPTIONS=(--list-drives)
run_with "$PORTAL" ''
list=$(cat "$WORK/out")
[ "$RC" = 0 ] || fail "--list-drives of the portal ended with code $RC"
[ "$(grep -c 'host adapter' <<<"$list")" = 2 ] || fail "the portal's list has not two host adapters: $list"
for id in 1 2; do
    grep "^-a1 -id$id " <<<"$list" | grep -qF "$TARGET1 LUN $id" ||
        fail "-a1 -id$id is not LUN $id of $IQN: $list"
done
grep '^-a2 -id3 ' <<<"$list" | grep -qF "$TARGET2 LUN 3" || fail "-a2 -id3 is not LUN 3 of $IQN2: $list"
grep -q "^-a3" <<<"$list" && fail "the portal's list has a third adapter: $list"
[ ! -s "$WORK/err" ] || fail "the portal's list wrote to standard error: $(cat "$WORK/err")"
[ ! -s "$WORK/transcript" ] || fail "the portal's list started the program"

# A run and a rehearsal need the target named: refused, the targets told.
for mode in run rehearse; do
    tgt_mark
    QUENDA_OPTIONS=()
    [ "$mode" = rehearse ] && QUENDA_OPTIONS=(--rehearse)
    run_with "$PORTAL" '\r59' -s -e3 -d6 -ffw.img
    [ "$RC" = 2 ] || fail "a $mode with the portal's URL ended with $RC, not 2"
    grep -qF "\"$PORTAL\": names no target, and a run needs one: the portal lists $TARGET1, $TARGET2" "$WORK/err" ||
        fail "a $mode with the portal's URL does not name its targets: $(cat "$WORK/err")"
    [ ! -s "$WORK/transcript" ] || fail "a $mode with the portal's URL started the program"
    [ "$(tgt_commands)" = 0 ] || fail "a $mode with the portal's URL sent SCSI commands"
done

# --- one LUN: that LUN alone, at its SCSI ID ----------------------------------
tgt_mark
QUENDA_OPTIONS=(--list-drives)
run_with "$TARGET1/2" ''
list=$(cat "$WORK/out")
[ "$RC" = 0 ] || fail "--list-drives of LUN 2 ended with code $RC: $(cat "$WORK/err")"
grep "^-a1 -id2 " <<<"$list" | grep -qF "$TARGET1 LUN 2" || fail "LUN 2 is not -a1 -id2: $list"
[ "$(grep -c '^-a1 -id' <<<"$list")" = 1 ] || fail "more than LUN 2 is presented: $list"
grep -q '^left out' <<<"$list" && fail "LUN 2's URL lists other LUNs as left out: $list"
for lun in 0 1; do
    [ -z "$(tgt_opcodes $lun)" ] || fail "LUN $lun got commands with LUN 2's URL: $(tgt_opcodes $lun)"
done
[ "$(tgt_opcodes 2)" = "12 " ] || fail "LUN 2 got more than INQUIRY: $(tgt_opcodes 2)"

# The program's scan finds that drive only; the other LUNs hear nothing.
tgt_mark
QUENDA_OPTIONS=()
run_with "$TARGET1/2" 'n\r' -s -e3 -d6 -ffw.img
[ "$RC" = 0 ] || fail "the declined run with LUN 2's URL ended with $RC: $(cat "$WORK/err")"
[ "$(screen_text | grep -c '^ID:')" = 1 ] && screen_text | grep -q '^ID:2 .*VIRTUAL-TAPE' ||
    fail "the scan with LUN 2's URL did not find ID 2 alone: $(screen_text | grep '^ID:')"
for lun in 0 1; do
    [ -z "$(tgt_opcodes $lun)" ] || fail "the run with LUN 2's URL reached LUN $lun: $(tgt_opcodes $lun)"
done

# --- header digests as given --------------------------------------------------
for digest in none crc32c none-crc32c crc32c-none; do
    QUENDA_OPTIONS=(--list-drives)
    run_with "$TARGET2?header_digest=$digest" ''
    [ "$RC" = 0 ] && grep -q '^-a1 -id3 ' "$WORK/out" ||
        fail "header_digest=$digest: code $RC, $(cat "$WORK/out" "$WORK/err")"
done

# --- refused before anything reaches the target -------------------------------
tgt_mark
QUENDA_OPTIONS=(--list-drives)
run_with "$TARGET1,$TARGET1/1" ''
[ "$RC" = 2 ] || fail "the same target twice ended with $RC, not 2"
grep -qF "\"$TARGET1/1\" names the same target as \"$TARGET1\"" "$WORK/err" ||
    fail "the same target twice: $(cat "$WORK/err")"
QUENDA_OPTIONS=(--list-drives --iscsi-initiator=quenda-host)
run_with "$TARGET1" ''
[ "$RC" = 2 ] || fail "a bad initiator name ended with $RC, not 2"
grep -qF '"quenda-host" is not an iSCSI name' "$WORK/err" || fail "a bad initiator name: $(cat "$WORK/err")"
[ "$(tgt_logins)" = 0 ] || fail "a refused command line logged in to the target"

echo "iSCSI discovery and URL forms checked"
