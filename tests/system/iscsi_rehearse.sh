#!/bin/bash
# SPDX-License-Identifier: MIT
# The drive list and the rehearsal over iSCSI, against tgt's tapes: the list
# shows the tape LUNs as IDs 1 and 2 of host adapter 1 and tgt's controller
# LUN as left out; a rehearsal of a SCSI-mode run (-s -e3 -d6) sends the
# target nothing but the login's REPORT LUNS and INQUIRY, and makes the run
# that the same command line makes on the target: the same adapter, the same
# scan lines, every drive failing its first WRITE BUFFER with ILLEGAL
# REQUEST, and the same report.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
TGT_DEBUG=1
tgt_start 2
make_image 3

# run_as NAME KEYS ARGS...: a headless run (platform options in
# QUENDA_OPTIONS); its transcript, output and standard error kept as
# WORK/NAME.*.
run_as() {
    local name=$1
    shift
    rm -f "$WORK/transcript"
    quenda_start "$@"
    quenda_wait 240
    for f in transcript out err; do
        if [ -f "$WORK/$f" ]; then mv "$WORK/$f" "$WORK/$name.$f"; else : >"$WORK/$name.$f"; fi
    done
}
use() {  # use NAME: the helpers of iscsi_tgt.bash read that run's files
    cp "$WORK/$1.transcript" "$WORK/transcript"
    cp "$WORK/$1.err" "$WORK/err"
}

tgt_mark
QUENDA_OPTIONS=(--list-drives)
run_as list ''
[ "$RC" = 0 ] || fail "--list-drives ended with code $RC: $(cat "$WORK/list.err")"
list=$(cat "$WORK/list.out")
[ "$(grep -c '^-a1 ' <<<"$list")" = 3 ] || fail "not one adapter and two drives: $list"
grep -q '^-a1       host adapter ' <<<"$list" || fail "no adapter line: $list"
for id in 1 2; do
    grep "^-a1 -id$id " <<<"$list" | grep -qF '"IET" "VIRTUAL-TAPE" "0001"' ||
        fail "LUN $id is not listed as a tape drive: $list"
done
grep '^left out ' <<<"$list" | grep -qF '"IET" "Controller" "0001"' || fail "the controller LUN is not listed as left out: $list"
[ ! -s "$WORK/list.err" ] || fail "--list-drives wrote to standard error: $(cat "$WORK/list.err")"
[ ! -s "$WORK/list.transcript" ] || fail "--list-drives started the program"
for lun in 1 2; do
    [ "$(tgt_opcodes $lun)" = "12 " ] || fail "--list-drives sent LUN $lun more than INQUIRY: $(tgt_opcodes $lun)"
done

tgt_mark
QUENDA_OPTIONS=(--rehearse)
run_as rehearse '\r99' -s -e3 -d6 -ffw.img
[ "$RC" = 0 ] || fail "the rehearsal ended with code $RC: $(cat "$WORK/rehearse.err")"
for lun in 1 2; do
    [ "$(tgt_opcodes $lun)" = "12 " ] || fail "the rehearsal sent LUN $lun more than INQUIRY: $(tgt_opcodes $lun)"
done
rehearsal_commands=$(tgt_commands)
QUENDA_OPTIONS=()
run_as real '\r99' -s -e3 -d6 -ffw.img
[ "$RC" = 0 ] || fail "the real run ended with code $RC: $(cat "$WORK/real.err")"

use rehearse
[ "$(stderr_besides_summary)" = "quenda: a rehearsal on the simulated bus with 2 drives like those behind the iSCSI targets; nothing but INQUIRY was sent to the real ones" ] ||
    fail "the rehearsal's own standard error: $(stderr_besides_summary)"
# What the screens tell of the adapter and the drives, and the report.
about_drives() {
    use "$1"
    screen_text | grep -e '^Number:1 ' -e '^ID:[0-9] \.\.\.\.' -e 'writing buffer . fail' -e ' -> '
    grep '^quenda: -a1 ID ' "$WORK/err"
}
about_drives real | grep -q 'writing buffer . fail 05-20:00-00' || fail "the real run's drives did not fail as tgt's do"
for id in 1 2; do
    about_drives rehearse | grep -qF " ID:$id IET VIRTUAL-TA 0001 -> IET VIRTUAL-TA 0001 Changeless" ||
        fail "the rehearsal's report lacks ID $id: $(about_drives rehearse)"
done
[ "$(about_drives rehearse)" = "$(about_drives real)" ] ||
    fail "the rehearsal differs from the real run: $(diff <(about_drives rehearse) <(about_drives real) | head -8)"
[ "$(tgt_commands)" -gt "$rehearsal_commands" ] || fail "the real run sent the target nothing: the count cannot tell"
echo PASS
