#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Records whose readers stall never hold the run up, and records that cannot
# be written are reported:
#  - a WAV record on a pipe nobody reads (| sleep 30): SIGTERM, SIGINT and
#    SIGHUP at the "Push 0..9 key" prompt end the run within a second with
#    their codes, and one line names the record that was cut;
#  - a FIFO nobody opens does not hold the start; the scripted run ends
#    normally and one line says that nobody opened it;
#  - a FIFO opened by a reader that never reads: SIGTERM ends the run at once;
#  - a FIFO with a reader that reads gets the whole record;
#  - every record option but --record on /dev/full: the run ends
#    normally, one line per record names it and the error; --record on
#    /dev/full refuses the run with exit code 2.
# The virtual clock runs the program; the one real-time measure is the end
# after a signal (a second, against the 30 s the stalled reader would hold
# it).
set -u
command -v python3 >/dev/null || { echo "python3 is missing"; exit 77; }
bin=$(readlink -f "${QUENDA_BINARY:?QUENDA_BINARY must name the binary}")
mkimage=$(readlink -f "${QUENDA_MKIMAGE:?QUENDA_MKIMAGE must name the image generator}")

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$mkimage" --family 2 --revision 0200 --output "$work/fw.img" || { echo "quenda-mkimage failed"; exit 1; }
cd "$work" || exit 1
run=(--screen=none --clock=virtual --aspi=sim --drive=4:KMT-4000)
prog=(-- -s -e2 -d4 -ffw.img)
now_ms() { date +%s%3N; }
# Standard error without the summary of the drives that every run ends with.
own_lines() { grep -v -e '^quenda: -a[0-9] ID ' -e '^quenda: cycle [0-9]*:' -e '^quenda: run record: ' "$1"; }

# Standard input for a run: Enter for the confirmation, then nothing, open
# until the test ends.
mkfifo keys.fifo
keys_feed() {
  { printf '\r'; exec sleep 60; } >keys.fifo 2>/dev/null &
  pids+=($!)
}
# Waits up to 20 s (a guard) for the transcript to show the prompt.
wait_prompt() {
  for _ in $(seq 200); do grep -q "Push 0..9 key" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# Waits up to $2 tenths of a second for the file $1 to be non-empty.
wait_file() {
  for _ in $(seq "$2"); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

# --- a WAV record on a pipe nobody reads -----------------------------------------
for pair in TERM:143 INT:255 HUP:129; do
  sig=${pair%%:*} want=${pair##*:}
  rm -f pid rc err t.json
  # Standard input answers the confirmation and then stays open: the run
  # waits at "Push 0..9 key" with more than a pipe's worth of WAV behind it.
  keys_feed
  { sh -c 'echo $$ >pid; exec "$@"' sh "$bin" "${run[@]}" --speaker=wav:/dev/stdout --transcript=t.json \
      "${prog[@]}" <keys.fifo 2>err; echo $? >rc; } | sleep 30 >/dev/null 2>&1 &
  pids+=($!)
  wait_prompt t.json || { fail "$sig: the run did not reach the prompt"; kill -KILL "$(cat pid)"; continue; }
  start=$(now_ms)
  kill -"$sig" "$(cat pid)"
  wait_file rc 100 || { fail "$sig: the run did not end within 10 s"; kill -KILL "$(cat pid)"; continue; }
  took=$(($(now_ms) - start))
  [ "$(cat rc)" = "$want" ] || fail "$sig: exit $(cat rc), not $want"
  [ "$took" -le 1200 ] || fail "$sig: the end took $took ms"
  grep -q "^quenda: --speaker=wav:/dev/stdout: its reader did not keep up; [0-9]* bytes of the record were not written$" err ||
    fail "$sig: no line about the cut record: $(cat err)"
  [ "$(own_lines err | wc -l)" = 1 ] || fail "$sig: stderr: $(cat err)"
done

# --- a FIFO nobody opens ------------------------------------------------------------
mkfifo nobody.fifo
timeout 30 "$bin" "${run[@]}" --transcript=nobody.fifo --keys='\r99' "${prog[@]}" >/dev/null 2>err
rc=$?
[ "$rc" = 0 ] || fail "FIFO nobody opens: exit $rc, not 0: $(cat err)"
grep -qx "quenda: --transcript=nobody.fifo: nobody opened the FIFO for reading; [0-9]* bytes of the record were not written" err ||
  fail "FIFO nobody opens: $(cat err)"

# --- a FIFO whose reader never reads -----------------------------------------------
mkfifo stalled.fifo
sleep 30 <stalled.fifo >/dev/null 2>&1 &
pids+=($!)
rm -f pid rc t.json
keys_feed
{ sh -c 'echo $$ >pid; exec "$@"' sh "$bin" "${run[@]}" --speaker=wav:stalled.fifo --transcript=t.json \
    "${prog[@]}" <keys.fifo >/dev/null 2>err; echo $? >rc; } &
pids+=($!)
if wait_prompt t.json; then
  start=$(now_ms)
  kill -TERM "$(cat pid)"
  if wait_file rc 100; then
    took=$(($(now_ms) - start))
    [ "$(cat rc)" = 143 ] || fail "stalled FIFO: exit $(cat rc), not 143"
    [ "$took" -le 1200 ] || fail "stalled FIFO: the end took $took ms"
    grep -q "^quenda: --speaker=wav:stalled.fifo: its reader did not keep up" err || fail "stalled FIFO: $(cat err)"
  else
    fail "stalled FIFO: the run did not end within 10 s"
    kill -KILL "$(cat pid)"
  fi
else
  fail "stalled FIFO: the run did not reach the prompt"
  kill -KILL "$(cat pid)"
fi

# --- a FIFO with a reader: the whole record -------------------------------------
mkfifo read.fifo
cat read.fifo >via-fifo.jsonl &
reader=$!
timeout 30 "$bin" "${run[@]}" --transcript=read.fifo --keys='\r99' "${prog[@]}" >/dev/null 2>err
rc=$?
wait "$reader"
timeout 30 "$bin" "${run[@]}" --transcript=direct.jsonl --keys='\r99' "${prog[@]}" >/dev/null 2>&1
[ "$rc" = 0 ] || fail "FIFO with a reader: exit $rc: $(cat err)"
[ -n "$(own_lines err)" ] && fail "FIFO with a reader: $(cat err)"
# The same lines but the free disk space, which the records themselves change.
python3 - via-fifo.jsonl direct.jsonl <<'EOF' || fail "FIFO with a reader: the record differs from one written to a file"
import json, sys
a, b = ([json.loads(l) for l in open(p, encoding="utf-8")] for p in sys.argv[1:])
free = lambda r: r.get("text", "").isdigit() and len(r["text"]) > 6
sys.exit(0 if len(a) == len(b) and all(x == y or (free(x) and free(y)) for x, y in zip(a, b)) else 1)
EOF

# --- records that cannot be written -------------------------------------------------
timeout 30 "$bin" "${run[@]}" --keys='\r99' --snapshots=/dev/full --transcript=/dev/full --trace=/dev/full \
  --speaker=log:/dev/full "${prog[@]}" >out 2>err
rc=$?
[ "$rc" = 0 ] || fail "/dev/full: exit $rc, not 0"
for option in --speaker=log --snapshots= --transcript= --trace=; do
  [ "$option" = --speaker=log ] && option=--speaker=log:
  grep -qxF "quenda: ${option}/dev/full: the record could not be written: No space left on device" err ||
    fail "/dev/full: no line for ${option}: $(cat err)"
done
[ "$(own_lines err | wc -l)" = 4 ] || fail "/dev/full: stderr: $(cat err)"
timeout 30 "$bin" "${run[@]}" --keys='\r99' --record=/dev/full "${prog[@]}" >out 2>err
rc=$?
[ "$rc" = 2 ] || fail "--record=/dev/full: exit $rc, not 2"
grep -qF "quenda: cannot write the record /dev/full: No space left on device; the run is refused" err ||
  fail "--record=/dev/full: $(cat err)"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "ok"
