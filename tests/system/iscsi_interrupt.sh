#!/bin/bash
# SPDX-License-Identifier: MIT
# SIGINT while a login waits on a target that has stopped answering (tgtd
# stopped with SIGSTOP: the kernel still takes the connection, nobody answers
# the login): the run, --list-drives, and the discovery session of a portal
# URL end within a few seconds with exit
# code 255, where libiscsi's time-outs alone would hold them for 30 s.  The
# run record's end line says the signal.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
tgt_start 1
make_image 3
kill -STOP "$TGTD_PID"

# interrupt NAME ARGS...: the program in the background against the stalled
# target, SIGINT once its connection stands, and how long it took to end
# (tenths of a second in TOOK; exit code in RC).
interrupt() {
    local name=$1
    shift
    (cd "$WORK" && exec "$QUENDA_BINARY" --screen=none --speaker=off "--aspi=iscsi:$URL" "$@" \
        >"$WORK/$name.out" 2>"$WORK/$name.err") &
    QUENDA_PID=$!
    local i
    for i in $(seq 100); do
        ss -tnH state established "( dport = :$PORT )" 2>/dev/null | grep -q . && break
        kill -0 "$QUENDA_PID" 2>/dev/null || fail "$name: the program ended before it connected: $(cat "$WORK/$name.err")"
        sleep 0.1
    done
    sleep 0.5  # the login request is on its way
    kill -0 "$QUENDA_PID" 2>/dev/null || fail "$name: the program ended before the signal"
    local start end
    start=$(date +%s%N)
    kill -INT "$QUENDA_PID"
    quenda_wait 40
    end=$(date +%s%N)
    TOOK=$(((end - start) / 100000000))
    echo "$name: ended $TOOK tenths of a second after SIGINT, exit code $RC"
}

# The bound is about answering at all, not about speed: 30 s is what a login
# that ignores the signal takes.
LIMIT=${INTERRUPT_LIMIT_TENTHS:-30}

interrupt run --record="$WORK/run.record" --keys='\r99' -- -s -e3 -d6 -ffw.img
[ "$RC" = 255 ] || fail "the run: exit code $RC, not 255: $(cat "$WORK/run.err")"
[ "$TOOK" -le "$LIMIT" ] || fail "the run took $TOOK tenths of a second to end after SIGINT"
tail -n 1 "$WORK/run.record" | grep -q '"how":"signal".*"signal":"SIGINT"' ||
    fail "the record's end line does not say SIGINT: $(tail -n 1 "$WORK/run.record")"
if grep -q "cannot log in" "$WORK/run.err"; then fail "a login that was stopped is told as failed: $(cat "$WORK/run.err")"; fi

interrupt list --list-drives
[ "$RC" = 255 ] || fail "--list-drives: exit code $RC, not 255: $(cat "$WORK/list.err")"
[ "$TOOK" -le "$LIMIT" ] || fail "--list-drives took $TOOK tenths of a second to end after SIGINT"
[ ! -s "$WORK/list.out" ] || fail "--list-drives listed something: $(cat "$WORK/list.out")"

# A portal URL: the discovery session waits on the stalled target instead.
URL="iscsi://127.0.0.1:$PORT"
interrupt discovery --list-drives
[ "$RC" = 255 ] || fail "a portal's discovery: exit code $RC, not 255: $(cat "$WORK/discovery.err")"
[ "$TOOK" -le "$LIMIT" ] || fail "a portal's discovery took $TOOK tenths of a second to end after SIGINT"
echo PASS
