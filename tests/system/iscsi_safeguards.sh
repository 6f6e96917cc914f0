#!/bin/bash
# SPDX-License-Identifier: MIT
# What stops a run before any firmware is sent, against a tgt tape, checked
# at the target (tgtd's log of every command it took, by LUN) as well as in
# the trace.  SCSI mode, family 3 (-s -e3 -d6):
#   short, empty:  a 40,000-byte image and an empty one are refused at the
#                  image check with both sizes; the tape got the scan's
#                  INQUIRY and TEST UNIT READY and nothing else
#   no, esc:       the confirmation answered "n" Enter, or Esc: the same, and
#                  no image is loaded
#   record:        --transcript naming the image file: exit 2 with one line,
#                  before any login or command reaches the target and before
#                  any file is opened for writing
# The image file's mode, owner, times and bytes are those it had before.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
TGT_DEBUG=1 tgt_start 1
make_image 3
head -c 40000 "$WORK/fw.img" >"$WORK/short.img"
: >"$WORK/empty.img"

posted_cdbs() {  # the CDBs the program posted to TARGET, from its trace
    grep '"event":"post","command":2,' "$WORK/trace" | grep "\"target\":$1," |
        sed 's/.*"cdb":"\([0-9A-Fa-f]*\)".*/\1/'
}

# case  keys  image  a line the screen shows
while read -r name keys image shows; do
    before=$(image_state "$WORK/$image")
    tgt_mark
    quenda_start "$keys" -s -e3 -d6 "-f$image"
    quenda_wait 60
    [ "$RC" = 0 ] || fail "$name: exit code $RC"
    expect_text "ID:1 ....=...IET.....VIRTUAL-TAPE....0001"
    expect_text "$shows"
    case $name in
    no | esc) refuse_text "Loading" ;;
    *) expect_text "Loading... [$image] too short" ;;
    esac
    [ "$(tgt_logins)" -ge 1 ] || fail "$name: tgtd logged no login"
    # 5e: the transport's PERSISTENT RESERVE IN before the first TEST UNIT
    # READY, for the target's own unit attentions; tgt answers it itself.
    [ "$(tgt_opcodes 1)" = "0 12 5e " ] ||
        fail "$name: the tape took more than the scan's INQUIRY and TEST UNIT READY: $(tgt_opcodes 1)"
    [ "$(tgt_opcodes 0)" = "12 a0 " ] ||
        fail "$name: the controller LUN took more than REPORT LUNS and INQUIRY: $(tgt_opcodes 0)"
    posted_cdbs 1 | grep -q '^12' || fail "$name: the trace has no INQUIRY to ID 1"
    [ -z "$(posted_cdbs '[0-9]*' | grep -vi -e '^12' -e '^00')" ] ||
        fail "$name: the trace posted more than INQUIRY and TEST UNIT READY: $(posted_cdbs '[0-9]*' | grep -vi -e '^12' -e '^00' | head -3)"
    declined="quenda: declined at the confirmation: nothing was sent to any drive"
    case $name in
    no | esc) grep -qxF "$declined" "$WORK/err" || fail "$name: no line says the run was declined: $(cat "$WORK/err")" ;;
    esac
    [ -z "$(stderr_besides_summary | grep -vxF "$declined")" ] || fail "$name: standard error: $(cat "$WORK/err")"
    [ "$(image_state "$WORK/$image")" = "$before" ] || fail "$name: the image changed: $before -> $(image_state "$WORK/$image")"
done <<'CASES'
short  \r99  short.img  File size:40000, Expected:633160
empty  \r99  empty.img  File size:0, Expected:633160
no     n\r   fw.img     Continue ? (Y/N):n
esc    \e    fw.img     Continue ? (Y/N):N
CASES

# A record file that is the image, by another name than -f gives it.
before=$(image_state "$WORK/fw.img")
rm -f "$WORK/trace" "$WORK/snapshots"
tgt_mark
QUENDA_OPTIONS=("--transcript=$WORK/fw.img")
quenda_start '\r99' -s -e3 -d6 -ffw.img
quenda_wait 30
QUENDA_OPTIONS=()
[ "$RC" = 2 ] || fail "record: exit code $RC, not 2"
[ "$(cat "$WORK/err")" = "quenda: --transcript=$WORK/fw.img is the firmware image -ffw.img; give the record a file of its own" ] ||
    fail "record: standard error: $(cat "$WORK/err")"
[ "$(tgt_logins)" = 0 ] || fail "record: tgtd logged $(tgt_logins) logins"
[ "$(tgt_commands)" = 0 ] || fail "record: tgtd took $(tgt_commands) commands"
[ ! -e "$WORK/trace" ] && [ ! -e "$WORK/snapshots" ] || fail "record: a record was opened for writing"
[ "$(image_state "$WORK/fw.img")" = "$before" ] || fail "record: the image changed: $before -> $(image_state "$WORK/fw.img")"
echo PASS
