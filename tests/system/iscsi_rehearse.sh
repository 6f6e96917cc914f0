#!/bin/bash
# The drive list and the rehearsal over iSCSI, against tgt's tapes: the list
# shows the tape LUNs as IDs 1 and 2 of host adapter 1 and tgt's controller
# LUN as left out; a rehearsal of a SCSI-mode run (-s -e3 -d6) makes the run
# that the same command line makes on the target: the same adapter, the same
# scan lines, every drive failing its first WRITE BUFFER with ILLEGAL
# REQUEST, and the same report.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
tgt_start 2
make_image 3

# quenda_run NAME PLATFORM-OPTIONS... -- ARGS...: a headless run in WORK,
# its output in WORK/NAME.*; the exit code in RC.
quenda_run() {
    local name=$1
    shift
    (cd "$WORK" && exec timeout 240 "$QUENDA_BINARY" --screen=none --speaker=off "--aspi=iscsi:$URL" \
        --transcript="$WORK/$name.transcript" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err")
    RC=$?
}
screen_of() {
    [ -f "$WORK/$1.transcript" ] || return 0
    awk '{
        if (match($0, /"text":"([^"\\]|\\.)*"/)) printf "%s", substr($0, RSTART + 8, RLENGTH - 9)
        else if ($0 ~ /"eol":true/ || $0 ~ /"clear":true/) printf "\n"
    }' "$WORK/$1.transcript"
}
# Standard error without the drives' summary at the end.
own_err() { grep . "$WORK/$1.err" | grep -v -E '^quenda: (-a[0-9]+ ID [0-9]+ |cycle [0-9]+:)'; }

quenda_run list --list-drives
[ "$RC" = 0 ] || fail "--list-drives ended with code $RC: $(cat "$WORK/list.err")"
[ "$(grep -c '^-a1 ' "$WORK/list.out")" = 3 ] || fail "not one adapter and two drives: $(cat "$WORK/list.out")"
grep -q '^-a1       host adapter ' "$WORK/list.out" || fail "no adapter line: $(cat "$WORK/list.out")"
for id in 1 2; do
    grep "^-a1 -id$id " "$WORK/list.out" | grep -qF '"IET" "VIRTUAL-TAPE" "0001"' ||
        fail "LUN $id is not listed as a tape drive: $(cat "$WORK/list.out")"
done
grep '^left out ' "$WORK/list.out" | grep -qF '"IET" "Controller" "0001"' ||
    fail "the controller LUN is not listed as left out: $(cat "$WORK/list.out")"
[ ! -s "$WORK/list.err" ] || fail "--list-drives wrote to standard error: $(cat "$WORK/list.err")"
[ -z "$(screen_of list)" ] || fail "--list-drives started the program"

quenda_run rehearse --rehearse '--keys=\r99' -- -s -e3 -d6 -ffw.img
[ "$RC" = 0 ] || fail "the rehearsal ended with code $RC: $(cat "$WORK/rehearse.err")"
quenda_run real '--keys=\r99' -- -s -e3 -d6 -ffw.img
[ "$RC" = 0 ] || fail "the real run ended with code $RC: $(cat "$WORK/real.err")"

[ "$(own_err rehearse)" = "quenda: a rehearsal on the simulated bus with 2 drives like those behind the iSCSI targets; nothing but INQUIRY was sent to the real ones" ] ||
    fail "the rehearsal's own standard error: $(own_err rehearse)"
[ -z "$(own_err real)" ] || fail "the real run's standard error: $(own_err real)"
# What the screens tell of the adapter and the drives, and the report.
about_drives() {
    screen_of "$1" | grep -e '^Number:1 ' -e '^ID:[0-9] \.\.\.\.' -e 'writing buffer . fail' -e ' -> '
}
[ -n "$(about_drives real | grep 'writing buffer . fail 05-20:00-00')" ] || fail "the real run's drives did not fail as tgt's do"
for id in 1 2; do
    about_drives rehearse | grep -qF " ID:$id IET VIRTUAL-TA 0001 -> IET VIRTUAL-TA 0001 Changeless" ||
        fail "the rehearsal's report lacks ID $id: $(about_drives rehearse)"
done
[ "$(about_drives rehearse)" = "$(about_drives real)" ] ||
    fail "the rehearsal differs from the real run: $(diff <(about_drives rehearse) <(about_drives real) | head -8)"
[ "$(grep -v '^quenda: run' "$WORK/rehearse.err" | grep '^quenda: -a1 ID ')" = "$(grep '^quenda: -a1 ID ' "$WORK/real.err")" ] ||
    fail "the summaries differ: $(grep '^quenda: -a1 ID ' "$WORK/rehearse.err") / $(grep '^quenda: -a1 ID ' "$WORK/real.err")"
echo PASS
