#!/bin/bash
# SPDX-License-Identifier: MIT
# iSCSI targets that cannot be reached, against tgt: --list-drives ends with
# 0 (a tape drive), 1 (logged in, no tape LUN) or 3 (a login that failed:
# an unknown target, a wrong CHAP secret, a target stalled with SIGSTOP, a
# target stopped), and the run record alone tells why the scan was empty: a
# "transport" line after the run line with the kind, host, target and
# reason, and neither the user name nor the secret.  --rehearse of a target
# without a tape LUN stops with one line and exit code 1.
. "$(dirname "$0")/iscsi_tgt.bash"

command -v python3 >/dev/null || skip "python3 is missing"
SECRET=Zq7-unreached-s3cret
tgt_require
tgt_start 1
make_image 3
HOSTPORT=127.0.0.1:$PORT
BASE="iscsi://$HOSTPORT"
# Target 2 has no tape LUN; target 3 asks for CHAP.
adm --lld iscsi --op new --mode target --tid 2 -T "$IQN-empty" || fail "tgtadm cannot make target 2"
adm --lld iscsi --op bind --mode target --tid 2 -I ALL || fail "tgtadm cannot bind target 2"
adm --lld iscsi --op new --mode target --tid 3 -T "$IQN-chap" || fail "tgtadm cannot make target 3"
adm --lld iscsi --op bind --mode target --tid 3 -I ALL || fail "tgtadm cannot bind target 3"
adm --lld iscsi --op new --mode account --user quser --password "$SECRET" || fail "tgtadm cannot make the account"
adm --lld iscsi --op bind --mode account --tid 3 --user quser || fail "tgtadm cannot bind the account"

# list_drives URL WANT: --list-drives and its exit code.
list_drives() {
    timeout 120 "$QUENDA_BINARY" --screen=none "--aspi=iscsi:$1" --list-drives >"$WORK/list.out" 2>"$WORK/list.err"
    local rc=$?
    [ "$rc" = "$2" ] || fail "--list-drives of $1: exit code $rc, not $2; $(cat "$WORK/list.err")"
}

# record_run NAME URL: a scripted SCSI-mode run with its record in WORK/NAME.
record_run() {
    (cd "$WORK" && exec timeout 120 "$QUENDA_BINARY" --screen=none --speaker=off "--aspi=iscsi:$2" \
        --record="$WORK/$1" '--keys=n\r' -- -s -e3 -d6 -ffw.img >"$WORK/$1.out" 2>"$WORK/$1.err")
}

# transport_line NAME KIND REASON TARGET: the record holds the run line, then
# exactly one transport line, of these fields, and no secret.
transport_line() {
    python3 - "$WORK/$1" "$2" "$3" "$4" "$HOSTPORT" "$SECRET" <<'EOF' || fail "the record of $1: $(cat "$WORK/$1")"
import json, sys
path, kind, reason, target, host, secret = sys.argv[1:]
text = open(path).read()
lines = [json.loads(l) for l in text.splitlines()]
kinds = [l["record"] for l in lines]
assert kinds[0] == "run", kinds
failures = [l for l in lines if l["record"] == "transport"]
assert len(failures) == 1, failures
f = failures[0]
assert kinds.index("transport") == 1, kinds
want = {"kind": kind, "adapter": 1, "host": host, "target": target, "reason": reason}
for key, value in want.items():
    assert f.get(key) == value, (key, f)
assert secret not in text and "quser" not in text, "a credential in the record"
EOF
}

list_drives "$URL" 0
list_drives "$BASE/$IQN-empty" 1
list_drives "$URL,$BASE/$IQN-empty" 0

# A rehearsal of no drive stops at once, with one line.
(cd "$WORK" && timeout 120 "$QUENDA_BINARY" --screen=none --speaker=off "--aspi=iscsi:$BASE/$IQN-empty" \
    --rehearse '--keys=\r99' -- -s -e3 -d6 -ffw.img >"$WORK/rehearse.out" 2>"$WORK/rehearse.err")
RC=$?
[ "$RC" = 1 ] || fail "--rehearse without a drive: exit code $RC, not 1; $(cat "$WORK/rehearse.err")"
[ "$(grep -c "quenda: --rehearse: nothing to rehearse: " "$WORK/rehearse.err")" = 1 ] ||
    fail "--rehearse without a drive: $(cat "$WORK/rehearse.err")"
[ "$(wc -l <"$WORK/rehearse.err")" = 1 ] || fail "--rehearse without a drive, more than one line: $(cat "$WORK/rehearse.err")"

list_drives "$BASE/$IQN-nobody" 3
record_run unknown "$BASE/$IQN-nobody"
transport_line unknown "login failed" "target not found" "$IQN-nobody"

list_drives "$BASE/$IQN-chap" 3
list_drives "iscsi://quser%wrong-$SECRET@$HOSTPORT/$IQN-chap" 3
record_run refused "iscsi://quser%wrong-$SECRET@$HOSTPORT/$IQN-chap"
transport_line refused "login failed" "authentication failed" "$IQN-chap"
# One unreached target of two is enough for 3.
list_drives "$URL,$BASE/$IQN-chap" 3

# Stalled: the connection is made, the login is never answered.
kill -STOP "$TGTD_PID"
list_drives "$URL" 3
record_run stalled "$URL"
transport_line stalled "login failed" "time-out" "$IQN"
kill -CONT "$TGTD_PID"
list_drives "$URL" 0

# Stopped: nobody listens.
tgt_stop
list_drives "$URL" 3
record_run stopped "$URL"
transport_line stopped "login failed" "no connection" "$IQN"
echo PASS
