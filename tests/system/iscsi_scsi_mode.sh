#!/bin/bash
# SPDX-License-Identifier: MIT
# A SCSI-mode run (-s -e3 -d6) against tgt's tapes, with a disk LUN beside
# them: the scan lists the tape LUNs alone, every drive fails its first WRITE
# BUFFER with ILLEGAL REQUEST, the devices are reset, and the report compares
# the identities of both scans.  The disk and tgt's controller LUN get
# nothing but the transport's INQUIRY at login.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
TGT_DEBUG=1 tgt_start 2 3
make_image 3
quenda_start '\r99' -s -e3 -d6 -ffw.img
quenda_wait 240
[ "$RC" = 0 ] || fail "exit code $RC"

for id in 1 2; do
    expect_text "ID:$id ....=...IET.....VIRTUAL-TAPE....0001"
    expect_text "ID:$id writing buffer . fail 05-20:00-00"
    expect_text " ID:$id IET VIRTUAL-TA 0001 -> IET VIRTUAL-TA 0001 Changeless"
done
refuse_text "ID:0 "  # tgt's controller LUN is not a tape drive
refuse_text "ID:3 "  # nor is the disk
[ "$(tgt_opcodes 3)" = "12 " ] || fail "the disk LUN got more than INQUIRY: $(tgt_opcodes 3)"
[ "$(tgt_opcodes 0)" = "12 a0 " ] || fail "the controller LUN got more than REPORT LUNS and INQUIRY: $(tgt_opcodes 0)"
case "$(tgt_opcodes 1)" in *3b*) ;; *) fail "the tape at LUN 1 got no WRITE BUFFER: $(tgt_opcodes 1)" ;; esac
expect_text "Send Bus_device_reset to All device !"
expect_text "Wait 10 seconds .........."
[ -z "$(stderr_besides_summary)" ] || fail "standard error: $(cat "$WORK/err")"
# Each drive has its line in the summary.
for id in 1 2; do
    grep -qxF "quenda: -a1 ID $id serial beaf1$id IET VIRTUAL-TA 0001 -> IET VIRTUAL-TA 0001: Changeless (the download failed at chunk 1 (05-20:00-00); it was not told to reprogram)" "$WORK/err" || fail "no summary line for ID $id: $(cat "$WORK/err")"
done
echo PASS
