#!/bin/bash
# SPDX-License-Identifier: MIT
# CHAP secrets in memory, against tgt with mutual CHAP: once the program has
# logged in and waits at its confirmation, its memory (read as root may read
# any process's, as a debugger's core image would) holds neither the
# initiator's nor the target's password, whether they came from the URL, the
# environment or a CHAP file; nor do its argument list (which shows a fixed
# mask) and its environment block.  While it holds them the process
# leaves no core dump at SIGABRT, where the same run without CHAP does.
. "$(dirname "$0")/iscsi_tgt.bash"

SECRET=Zq7-initiator-s3cret
TSECRET=Zq7-target-s3cret
tgt_require
command -v python3 >/dev/null || skip "python3 is missing"
tgt_start 1
adm --lld iscsi --op new --mode account --user quser --password "$SECRET" || fail "tgtadm cannot make the account"
adm --lld iscsi --op bind --mode account --tid 1 --user quser || fail "tgtadm cannot bind the account"
adm --lld iscsi --op new --mode account --user tuser --password "$TSECRET" || fail "tgtadm cannot make the target's account"
adm --lld iscsi --op bind --mode account --tid 1 --user tuser --outgoing || fail "tgtadm cannot bind the target's account"
HOSTPATH=${URL#iscsi://}
make_image 3
mkfifo "$WORK/keys"
# The sanitizers' runtime keeps core dumps off unless told otherwise.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}disable_coredump=0

# waiting NAME ASPI [ENV...] -- [OPTIONS...]: the program in WORK/NAME with
# its keys from a FIFO held open, so that it waits at the confirmation once
# the scan has shown the drive; core dumps allowed.
waiting() {
    local name=$1 aspi=$2
    shift 2
    local env=()
    while [ "$1" != "--" ]; do
        env+=("$1")
        shift
    done
    shift
    mkdir -p "$WORK/$name"
    (cd "$WORK/$name" && ulimit -c unlimited && exec env "${env[@]}" "$QUENDA_BINARY" --screen=none --speaker=off \
        "--aspi=$aspi" --transcript="$WORK/$name/transcript" "$@" -- -s -e3 -d6 -f../fw.img \
        <"$WORK/keys" >"$WORK/$name/out" 2>"$WORK/$name/err") &
    QUENDA_PID=$!
    exec 3>"$WORK/keys"
    local i
    for i in $(seq 600); do
        grep -q 'VIRTUAL-TAPE' "$WORK/$name/transcript" 2>/dev/null && grep -q 'Continue' "$WORK/$name/transcript" && return 0
        kill -0 "$QUENDA_PID" 2>/dev/null || fail "$name: the run ended before its confirmation: $(cat "$WORK/$name/err")"
        sleep 0.1
    done
    fail "$name: no confirmation with the drive within a minute: $(cat "$WORK/$name/err"); $(head -c 3000 "$WORK/$name/transcript")"
}

# memory_holds PID TEXT...: the texts found in the process's readable
# memory (read through /proc/PID/mem, as root may read any process's),
# one per line; mappings of more than 1 GiB (the address sanitizer's
# shadow) are left out.
memory_holds() {
    python3 - "$@" <<'PY'
import re, sys
pid, texts = sys.argv[1], [t.encode() for t in sys.argv[2:]]
found = set()
with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
    for line in maps:
        m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+)", line)
        start, end, perms = int(m[1], 16), int(m[2], 16), m[3]
        if perms[0] != "r" or end - start > 1 << 30 or "[vvar]" in line or "[vsyscall]" in line:
            continue
        tail = b""
        for at in range(start, end, 1 << 20):
            try:
                mem.seek(at)
                chunk = mem.read(min(1 << 20, end - at))
            except OSError:
                break
            for t in texts:
                if t in tail + chunk:
                    found.add(t)
            tail = chunk[-64:]
for t in texts:
    if t in found:
        print(t.decode())
PY
}

# leaks NAME: where the secrets are in the process's memory, its argument
# list and its environment block.  The target's name is looked for too: it
# is in the heap, so a reader that finds nothing would be caught.
leaks() {
    local name=$1 found= secret held
    held=$(memory_holds "$QUENDA_PID" "$IQN" "$SECRET" "$TSECRET") || fail "$name: the memory cannot be read"
    grep -qxF -- "$IQN" <<<"$held" || fail "$name: the memory reader does not find the target's name"
    for secret in "$SECRET" "$TSECRET"; do
        grep -qxF -- "$secret" <<<"$held" && found+=" memory:$secret"
        tr '\0' '\n' <"/proc/$QUENDA_PID/cmdline" | grep -qaF -- "$secret" && found+=" arguments:$secret"
        tr '\0' '\n' <"/proc/$QUENDA_PID/environ" | grep -qaF -- "$secret" && found+=" environment:$secret"
    done
    tr '\0' ' ' <"/proc/$QUENDA_PID/cmdline" >"$WORK/$name/cmdline"
    echo "$found"
}

# aborted NAME: SIGABRT to the waiting process; DUMPED says whether it left
# a core dump.  It runs in this shell, not in a command substitution, so that
# wait reaps the process once its dump is written.
aborted() {
    kill -ABRT "$QUENDA_PID"
    wait "$QUENDA_PID" 2>/dev/null
    QUENDA_PID=
    exec 3>&-
    DUMPED=
    if ls "$WORK/$1" | grep -q '^core'; then DUMPED=dumped; fi
}

# Both passwords in the URL.
waiting url "iscsi:iscsi://quser%$SECRET@$HOSTPATH?target_user=tuser&target_password=$TSECRET" --
found=$(leaks url)
[ -z "$found" ] || fail "the secrets stay after the login, in:$found"
grep -qF -- "--aspi=iscsi:iscsi://quser%***@$HOSTPATH?*** " "$WORK/url/cmdline" ||
    fail "the argument list does not show the fixed mask: $(cat "$WORK/url/cmdline")"
aborted url
[ -z "$DUMPED" ] || fail "a process that holds CHAP secrets left a core dump"

# Both from the environment.  The address sanitizer's runtime keeps a copy
# of the whole environment block of its own: a sanitized build is checked
# in its environment block only.
waiting env "iscsi:$URL" LIBISCSI_CHAP_USERNAME=quser "LIBISCSI_CHAP_PASSWORD=$SECRET" \
    LIBISCSI_CHAP_TARGET_USERNAME=tuser "LIBISCSI_CHAP_TARGET_PASSWORD=$TSECRET" --
found=$(leaks env)
if grep -q __asan_init "$QUENDA_BINARY"; then
    found=$(tr ' ' '\n' <<<"$found" | grep -v '^memory:')
fi
[ -z "$found" ] || fail "the environment's secrets stay after the login, in:$found"
aborted env
[ -z "$DUMPED" ] || fail "a process that holds the environment's secrets left a core dump"

# Both from a CHAP file.
printf 'user=quser\npassword=%s\ntarget_user=tuser\ntarget_password=%s\n' "$SECRET" "$TSECRET" >"$WORK/chap"
chmod 600 "$WORK/chap"
waiting file "iscsi:$URL" -- --iscsi-chap-file="$WORK/chap"
found=$(leaks file)
[ -z "$found" ] || fail "the CHAP file's secrets stay after the login, in:$found"
aborted file
[ -z "$DUMPED" ] || fail "a process that holds the CHAP file's secrets left a core dump"

# The same wait without CHAP: a dump is left, so the checks above could fail.
adm --lld iscsi --op unbind --mode account --tid 1 --user quser || fail "tgtadm cannot unbind the account"
adm --lld iscsi --op unbind --mode account --tid 1 --user tuser --outgoing || fail "tgtadm cannot unbind"
if [ "$(cat /proc/sys/kernel/core_pattern)" = core ]; then
    waiting plain "iscsi:$URL" --
    aborted plain
    [ "$DUMPED" = dumped ] || fail "a process without secrets left no core dump either: the check cannot see one"
else
    echo "core_pattern is not \"core\": the control dump is not checked"
fi
echo PASS
