#!/bin/bash
# SPDX-License-Identifier: MIT
# CHAP against tgt (an account bound to the target): the right password, in
# the URL, logs in and the run reaches the tape; a wrong one, from the CHAP
# file, is one line on standard error naming the target, and the adapter
# has no device.  No record file (snapshots, transcript, trace, tone log,
# run record), nothing the program wrote to the terminal or standard error,
# and not the process list holds the password.  A URL with an @ where it
# cannot be, and a CHAP file others can read, are refused at start.
. "$(dirname "$0")/iscsi_tgt.bash"

SECRET=Zq7-chap-s3cret
WRONG=Zq7-wrong-s3cret
tgt_require
tgt_start 1
adm --lld iscsi --op new --mode account --user quser --password "$SECRET" || fail "tgtadm cannot make the account"
adm --lld iscsi --op bind --mode account --tid 1 --user quser || fail "tgtadm cannot bind the account"
HOSTPATH=${URL#iscsi://}
make_image 3

# run NAME KEYS ASPI [PLATFORM OPTIONS...] -- PROGRAM ARGS: every record the
# program keeps goes to WORK/NAME.*; the run's exit code in RC.
run() {
    local name=$1 keys=$2 aspi=$3
    shift 3
    local opts=()
    while [ "$1" != "--" ]; do
        opts+=("$1")
        shift
    done
    (cd "$WORK" && exec "$QUENDA_BINARY" --screen=none --speaker=log:"$WORK/$name.tones" "--aspi=$aspi" \
        --snapshots="$WORK/$name.snapshots" --transcript="$WORK/$name.transcript" --trace="$WORK/$name.trace" \
        --record="$WORK/$name.record" "--keys=$keys" "${opts[@]}" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err") &
    QUENDA_PID=$!
    # The process list once the program shows its screen (it has read its
    # options by then).
    local i
    for i in $(seq 600); do
        [ -s "$WORK/$name.transcript" ] && break
        sleep 0.1
    done
    tr '\0' ' ' <"/proc/$QUENDA_PID/cmdline" >"$WORK/$name.ps" 2>/dev/null
    quenda_wait 240
}

# The right password in the URL: the tape is found and written to.
run right '\r99' "iscsi:iscsi://quser%$SECRET@$HOSTPATH" -- -s -e3 -d6 -ffw.img
[ "$RC" = 0 ] || fail "exit code $RC with the right password: $(cat "$WORK/right.err")"
cp "$WORK/right.transcript" "$WORK/transcript"
expect_text "ID:1 ....=...IET.....VIRTUAL-TAPE....0001"
expect_text "ID:1 writing buffer . fail 05-20:00-00"
grep -q "quenda" "$WORK/right.ps" || fail "the process list was never read"

# A wrong password from the CHAP file: one line naming the target.
printf '# CHAP for the test target\nuser=quser\npassword=%s\n' "$WRONG" >"$WORK/chap"
chmod 600 "$WORK/chap"
run wrong '\r99' "iscsi:$URL" --iscsi-chap-file="$WORK/chap" -- -s -e3 -d6 -ffw.img
want="quenda: $URL: authentication failed (the target refused the CHAP user name \"quser\" or its password); its SCSI IDs have no device"
[ "$(grep -c "authentication failed" "$WORK/wrong.err")" = 1 ] || fail "not one authentication line: $(cat "$WORK/wrong.err")"
grep -qxF -- "$want" "$WORK/wrong.err" || fail "the authentication line is not: $want; standard error: $(cat "$WORK/wrong.err")"
cp "$WORK/wrong.transcript" "$WORK/transcript"
refuse_text "ID:1 ....=...IET"

# An @ in the target name, and a CHAP file that others can read.
"$QUENDA_BINARY" --screen=none "--aspi=iscsi:iscsi://quser%$SECRET@$HOSTPATH@x" -- -s >"$WORK/at.out" 2>"$WORK/at.err"
RC=$?
[ "$RC" = 2 ] || fail "an @ in the target name: exit code $RC"
grep -q "has an @ where it cannot be" "$WORK/at.err" || fail "an @ in the target name: $(cat "$WORK/at.err")"
chmod 644 "$WORK/chap"
"$QUENDA_BINARY" --screen=none "--aspi=iscsi:$URL" --iscsi-chap-file="$WORK/chap" -- -s >"$WORK/open.out" 2>"$WORK/open.err"
RC=$?
[ "$RC" = 2 ] || fail "a CHAP file others can read: exit code $RC"
grep -q "its mode is 0644" "$WORK/open.err" || fail "a CHAP file others can read: $(cat "$WORK/open.err")"

# Neither password anywhere the program wrote, nor in the process list.
leaks=$(grep -l -r -e "$SECRET" -e "$WRONG" "$WORK" --exclude=chap --exclude=tgtd.log)
[ -z "$leaks" ] || fail "the password is in: $leaks"
for f in right wrong; do
    for kind in snapshots transcript trace tones record out err ps; do
        [ -e "$WORK/$f.$kind" ] || fail "the run '$f' left no $kind to look in"
    done
done
echo PASS
