#!/bin/bash
# A SCSI-mode run (-s -e3 -d6) against tgt's tapes: the scan lists what tgt
# answers, every drive fails its first WRITE BUFFER with ILLEGAL REQUEST, the
# devices are reset, and the report compares the identities of both scans.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
tgt_start 2
make_image 3
quenda_start '\r99' -s -e3 -d6 -ffw.img
quenda_wait 240
[ "$RC" = 0 ] || fail "exit code $RC"

expect_text "ID:0 ....=...IET.....Controller......0001"
for id in 1 2; do
    expect_text "ID:$id ....=...IET.....VIRTUAL-TAPE....0001"
    expect_text "ID:$id writing buffer . fail 05-20:00-00"
    expect_text " ID:$id IET VIRTUAL-TA 0001 -> IET VIRTUAL-TA 0001 Changeless"
done
refuse_text "ID:3 "
expect_text "Send Bus_device_reset to All device !"
expect_text "Wait 10 seconds .........."
[ ! -s "$WORK/err" ] || fail "standard error: $(cat "$WORK/err")"
echo PASS
