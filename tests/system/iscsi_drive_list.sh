#!/bin/bash
# SPDX-License-Identifier: MIT
# The machine-readable drive list and the serial numbers over iSCSI, against
# tgt (which gives each LUN the serial number beaf<tid><lun>): two tape LUNs
# and a disk LUN.  --list-drives=json is one document the strict reader
# takes, with the tapes as IDs 1 and 2 and their serial numbers, the
# controller and the disk left out with their reasons, and what the text
# list shows; a target that cannot be reached is a transport failure of its
# own.  An unattended run (--yes) keeps the serial numbers in its record's
# devices and drive lines and in the summary, and sends the tapes nothing
# beyond what a run sends (the serial number is asked at login, with
# INQUIRY).
. "$(dirname "$0")/iscsi_tgt.bash"
. "$(dirname "$0")/drive_list_json.bash"

tgt_require
TGT_DEBUG=1
tgt_start 2 3
make_image 3

list() {  # list NAME URL FORM: the list into WORK/NAME.out and NAME.err
    (cd "$WORK" && "$QUENDA_BINARY" --screen=none "--aspi=iscsi:$2" "--list-drives$3" \
        >"$WORK/$1.out" 2>"$WORK/$1.err")
}

tgt_mark
list json "$URL" =json || fail "--list-drives=json ended with code $?: $(cat "$WORK/json.err")"
[ ! -s "$WORK/json.err" ] || fail "--list-drives=json wrote to standard error: $(cat "$WORK/json.err")"
check_drive_list_json "$WORK/json.out" iscsi 2 2
paths=$(drive_list_paths "$WORK/json.out")
for i in 0 1; do
    lun=$((i + 1))
    [ "$(json_at "$paths" drives.$i.id)" = "$lun" ] || fail "drive $i is not ID $lun: $paths"
    [ "$(json_at "$paths" drives.$i.adapter)" = 1 ] || fail "drive $i is not on adapter 1: $paths"
    [ "$(json_at "$paths" drives.$i.serial)" = "beaf1$lun" ] || fail "LUN $lun's serial number: $paths"
    [ "$(json_at "$paths" drives.$i.where)" = "$URL LUN $lun" ] || fail "where LUN $lun is: $paths"
    [ "$(json_at "$paths" drives.$i.product)" = VIRTUAL-TAPE ] || fail "LUN $lun's product: $paths"
    [ "$(json_at "$paths" drives.$i.nodes.#)" = 0 ] || fail "LUN $lun has nodes: $paths"
done
[ "$(json_at "$paths" left_out.0.reason)" = "type 12, storage array controller: not a tape drive" ] ||
    fail "the controller LUN's reason: $paths"
[ "$(json_at "$paths" left_out.1.reason)" = "type 0, disk: not a tape drive" ] || fail "the disk LUN's reason: $paths"
[ "$(json_at "$paths" left_out.1.serial)" = null ] || fail "a device left out was asked its serial number: $paths"
[ "$(json_at "$paths" transport_failures.#)" = 0 ] || fail "transport failures where there are none: $paths"
[ "$(json_at "$paths" hint)" = null ] || fail "a hint where drives are there: $paths"
# The serial number comes with the login's INQUIRY: nothing else reaches a tape.
for lun in 1 2; do
    [ "$(tgt_opcodes $lun)" = "12 " ] || fail "the list sent LUN $lun more than INQUIRY: $(tgt_opcodes $lun)"
done

# The text list shows the same drives with the same serial numbers.
list text "$URL" "" || fail "--list-drives ended with code $?"
for lun in 1 2; do
    grep -qxF -- "-a1 -id$lun  $URL LUN $lun  \"IET\" \"VIRTUAL-TAPE\" \"0001\" serial \"beaf1$lun\"" "$WORK/text.out" ||
        fail "the text list's line of LUN $lun: $(cat "$WORK/text.out")"
done

# A portal nobody listens on: a login failure, in the document too.
dead="iscsi://127.0.0.1:1/$IQN"
list dead "$dead" =json
paths=$(drive_list_paths "$WORK/dead.out")
[ "$(json_at "$paths" drives.#)" = 0 ] || fail "drives behind a dead portal: $paths"
[ "$(json_at "$paths" transport_failures.#)" = 1 ] || fail "not one transport failure: $paths"
[ "$(json_at "$paths" transport_failures.0.kind)" = "login failed" ] || fail "the failure's kind: $paths"
[ "$(json_at "$paths" transport_failures.0.host)" = "127.0.0.1:1" ] || fail "the failure's host: $paths"
[ "$(json_at "$paths" transport_failures.0.target)" = "$IQN" ] || fail "the failure's target: $paths"
[ -n "$(json_at "$paths" transport_failures.0.reason)" ] || fail "the failure has no reason: $paths"

# An unattended run keeps the serial numbers.
(cd "$WORK" && timeout 300 "$QUENDA_BINARY" --screen=none --speaker=off "--aspi=iscsi:$URL" --yes \
    --record="$WORK/run.jsonl" -- -s -e3 -d6 -ffw.img >"$WORK/out" 2>"$WORK/err")
RC=$?
[ "$RC" = 1 ] || fail "the unattended run on tgt's tapes (they refuse the download) ended with $RC, not 1"
grep '"record":"run"' "$WORK/run.jsonl" >"$WORK/run.line"
paths=$(drive_list_paths "$WORK/run.line")
[ "$(json_at "$paths" unattended)" = true ] || fail "the run line does not say unattended: $paths"
for i in 0 1; do
    [ "$(json_at "$paths" devices.$i.serial)" = "beaf1$((i + 1))" ] || fail "the run line's device $i: $paths"
done
for lun in 1 2; do
    grep "\"record\":\"drive\".*\"id\":$lun," "$WORK/run.jsonl" | grep -qF "\"serial\":\"beaf1$lun\"" ||
        fail "the drive line of ID $lun has no serial number: $(cat "$WORK/run.jsonl")"
    grep -q "^quenda: -a1 ID $lun serial beaf1$lun IET VIRTUAL-TA 0001" "$WORK/err" ||
        fail "the summary of ID $lun: $(cat "$WORK/err")"
done
echo PASS
