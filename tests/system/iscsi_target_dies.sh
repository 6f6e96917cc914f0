#!/bin/bash
# SPDX-License-Identifier: MIT
# tgtd killed in the middle of a SCSI-mode run: the reset and the second scan
# meet a dead session, the run ends its cycle with every drive reported as
# failed, and it never hangs.  The run record has the lost session and the
# failed login again as lines of their own.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
tgt_start 2
make_image 3
QUENDA_OPTIONS=(--record="$WORK/record")
quenda_start '\r99' -s -e3 -d6 -ffw.img
wait_for_text "Wait ... 28" 120
tgt_kill
quenda_wait 120
[ "$RC" = 0 ] || fail "exit code $RC"

expect_text "Send Bus_device_reset to All device !"
for id in 1 2; do
    expect_text " ID:$id Fail, error code: "
done
refuse_text "Changeless"
grep -q "the iSCSI session was lost" "$WORK/err" || fail "no word of the broken session: $(cat "$WORK/err")"
grep -q "cannot log in again" "$WORK/err" || fail "no word of the failed login: $(cat "$WORK/err")"
grep '"record":"transport"' "$WORK/record" | grep -q '"kind":"session lost"' ||
    fail "the record has no lost session: $(cat "$WORK/record")"
grep '"record":"transport"' "$WORK/record" | grep '"kind":"login failed"' | grep -q '"reason":"no connection"' ||
    fail "the record has no failed login: $(cat "$WORK/record")"
echo PASS
