#!/bin/bash
# SPDX-License-Identifier: MIT
# tgtd killed in the middle of a SCSI-mode run: the reset and the second scan
# meet a dead session, the run ends its cycle with every drive reported as
# failed, and it never hangs.  The run record has the lost session and the
# failed login again as lines of their own, and each drive's reason keeps the
# drive's first failure of its own (the target's tape LUNs refuse WRITE
# BUFFER) and then tells of the lost session, as does the summary.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
[ -x "$QUENDA_JSON_PATHS" ] || fail "QUENDA_JSON_PATHS is not set to the built JSON reader"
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

# The reasons, read with the strict JSON reader.
grep '"record":"drive"' "$WORK/record" >"$WORK/drives"
[ "$(wc -l <"$WORK/drives")" = 2 ] || fail "not one drive line for each drive: $(cat "$WORK/record")"
while IFS= read -r line; do
    paths=$("$QUENDA_JSON_PATHS" <<<"$line") || fail "a drive line does not parse: $line"
    value() { sed -n "s/^$1=//p" <<<"$paths"; }
    why=$(value why)
    # The first command of the work that the drive itself failed, with sense.
    first=
    for i in $(seq 0 $(($(value 'phases\.#') - 1))); do
        case "$(value "phases\.$i\.phase")" in
        Write_Buffer | "Reprogram start") first=$(value "phases\.$i\.sense") ;;
        esac
        [ -n "$first" ] && break
    done
    [ -n "$first" ] || fail "no failed command of the drive's in the phases: $line"
    case "$why" in
    *"($first)"*"the iSCSI session was lost"*) ;;
    *) fail "the reason does not keep the failure ($first) and then the lost session: $why" ;;
    esac
    case "$why" in *00-00:00-00*) fail "the reason tells of sense the drive never gave: $why" ;; esac
    grep -qF ": Fail ($why)" "$WORK/err" || fail "the summary does not give the reason \"$why\""
done <"$WORK/drives"
echo PASS
