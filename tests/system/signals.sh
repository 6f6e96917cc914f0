#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SIGINT, SIGTERM and SIGHUP at random moments of a run in a real terminal
# (tmux), on the real clock, with two simulated drives: from the start-up
# through the scan, the download and the reprogram start into the countdown.
# Every time: the exit code is 255 for SIGINT, 143 for SIGTERM and 129 for
# SIGHUP; the terminal is restored (the same stty settings as before, echo
# and canonical mode on, cursor visible, normal screen); the last screen is
# left readable in the terminal; no record file is left half-written; the
# image file and the run's directory are unchanged.
#
# SIGNAL_TRIALS (default 3) runs per signal; SIGNAL_SEED (default 7) fixes
# the moments; SIGNAL_MAX_MS (default 16000) is the latest moment;
# SIGNAL_PLAN ("INT:5 TERM:12000 ...") gives the signals and moments instead.
set -u
command -v python3 >/dev/null || { echo "python3 is missing"; exit 77; }
bin=$(readlink -f "${QUENDA_BINARY:?QUENDA_BINARY must name the binary}")
trials=${SIGNAL_TRIALS:-3}
RANDOM=${SIGNAL_SEED:-7}
max_ms=${SIGNAL_MAX_MS:-16000}

. "$(dirname "${BASH_SOURCE[0]}")/tmux.bash" signals
# Each run has a tmux server of its own.

# A KMT-6000 image: the mark, family 3, revision 0200, then 20 chunks' worth.
{ printf 'QFWIMAGE30200'; head -c $((20 * 31658 - 13)) /dev/urandom; } >"$work/fw.img"

failures=0
runs=0
early=0
fail() { echo "FAIL ($1 $2): $3"; failures=$((failures + 1)); }

# Waits up to $2 tenths of a second (a guard against a hang, not a measure of
# speed) for the file $1.
wait_file() {
  for _ in $(seq "$2"); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

check_records() {  # dir
  python3 - "$1" <<'PY'
import json, os, sys
rec = sys.argv[1]
bad = []
for name in ("transcript.jsonl", "trace.jsonl", "tones.jsonl"):
    p = os.path.join(rec, name)
    if not os.path.exists(p):
        continue
    text = open(p, encoding="utf-8").read()
    if text and not text.endswith("\n"):
        bad.append(name + ": the last line is cut")
    for n, line in enumerate(text.splitlines(), 1):
        try:
            json.loads(line)
        except ValueError:
            bad.append(f"{name}: line {n} is not JSON")
            break
lines = open(os.path.join(rec, "snap.txt"), encoding="utf-8").read().split("\n")
heads = [i for i, l in enumerate(lines) if l.startswith("=== ")]
if not heads:
    bad.append("snap.txt: no screen")
else:
    last = heads[-1]
    if not lines[last].endswith(" end ==="):
        bad.append("snap.txt: the last screen is not the end screen: " + lines[last])
    if len(lines) - last - 1 < 25:
        bad.append("snap.txt: the end screen is cut")
    with open(os.path.join(rec, "end-screen.txt"), "w", encoding="utf-8") as out:
        out.write("\n".join(l for l in lines[last + 1:last + 26] if l.strip()) + "\n")
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
}

trial() {  # signal name, expected code, delay in ms
  local sig=$1 want=$2 delay=$3 dir=$work/run$runs
  runs=$((runs + 1))
  mkdir -p "$dir/cwd" "$dir/rec"
  cp "$work/fw.img" "$dir/cwd/fw.img"
  (cd "$dir/cwd" && find . -printf '%p %m %s %T@\n' | sort) >"$dir/before"
  cat >"$dir/run.sh" <<EOF
cd "$dir/cwd"
stty -g >"$dir/stty.before"
bash -c 'echo \$\$ >"\$0/pid"; exec "\$@"' "$dir" "$bin" --screen=tty --clock=real \
  --speaker=log:"$dir/rec/tones.jsonl" --snapshots="$dir/rec/snap.txt" \
  --transcript="$dir/rec/transcript.jsonl" --trace="$dir/rec/trace.jsonl" \
  --aspi=sim --drive=2:KMT-6000 --drive=4:KMT-6000 --keys='\\r99' -- -s -e3 -d6 -ffw.img
echo \$? >"$dir/rc.tmp"
stty -g >"$dir/stty.after"
stty -a >"$dir/stty.after.txt"
mv "$dir/rc.tmp" "$dir/rc"
sleep 600
EOF
  tm kill-server 2>/dev/null
  new_server
  tm new-session -d -s t -x 100 -y 50 "bash $dir/run.sh"
  tm set-option -t t status off >/dev/null
  wait_file "$dir/pid" 100 || { fail "$sig" "after $delay ms" "the run did not start"; return; }
  local pid
  pid=$(cat "$dir/pid")
  # The signal goes to the program itself, once it has replaced the shell.
  for _ in $(seq 100); do [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$bin" ] && break; sleep 0.01; done
  sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
  kill -s "$sig" "$pid" 2>/dev/null
  wait_file "$dir/rc" 300 || { fail "$sig" "after $delay ms" "the run did not end"; kill -s KILL "$pid" 2>/dev/null; return; }
  local rc
  rc=$(cat "$dir/rc")
  # A signal that comes before the program has started (while the system
  # loads it) takes the system's default action: exit code 128 + the signal,
  # nothing written, the terminal not yet touched.  That is counted apart.
  if [ ! -e "$dir/rec/snap.txt" ] && [ "$rc" = $((128 + $(kill -l "$sig"))) ] &&
    cmp -s "$dir/stty.before" "$dir/stty.after"; then
    echo "$sig after $delay ms (before the program started): exit $rc"
    early=$((early + 1))
    return
  fi
  [ "$rc" = "$want" ] || fail "$sig" "after $delay ms" "exit code $rc, expected $want"
  cmp -s "$dir/stty.before" "$dir/stty.after" || fail "$sig" "after $delay ms" "the terminal settings were not restored"
  grep -qE '(^| )echo( |$)' "$dir/stty.after.txt" || fail "$sig" "after $delay ms" "echo is off"
  grep -qE '(^| )icanon( |$)' "$dir/stty.after.txt" || fail "$sig" "after $delay ms" "canonical mode is off"
  [ "$(tm display -p -t t '#{cursor_flag}')" = 1 ] || fail "$sig" "after $delay ms" "the cursor is hidden"
  [ "$(tm display -p -t t '#{alternate_on}')" = 0 ] || fail "$sig" "after $delay ms" "the terminal stayed on the alternate screen"
  local problems
  if [ ! -e "$dir/rec/snap.txt" ]; then
    fail "$sig" "after $delay ms" "no end screen was recorded"
  elif ! problems=$(check_records "$dir/rec"); then
    fail "$sig" "after $delay ms" "records: $problems"
  fi
  # The last screen is left in the terminal as plain lines.
  tm capture-pane -p -S -200 -t t >"$dir/pane.txt"
  while IFS= read -r line; do
    grep -qxF -- "$line" "$dir/pane.txt" || { fail "$sig" "after $delay ms" "the last screen is not in the terminal: $line"; break; }
  done < <(cat "$dir/rec/end-screen.txt" 2>/dev/null)
  cmp -s "$work/fw.img" "$dir/cwd/fw.img" || fail "$sig" "after $delay ms" "the image file changed"
  (cd "$dir/cwd" && find . -printf '%p %m %s %T@\n' | sort) | diff -q - "$dir/before" >/dev/null ||
    fail "$sig" "after $delay ms" "the run's directory changed"
  local phase
  phase=$(python3 -c "import json,sys; t=[json.loads(l).get('text','') for l in open(sys.argv[1])]; print(next((n for p, n in (('Wait ...', 'countdown'), ('Reprogram start', 'reprogram start'), ('writing buffer', 'download'), ('Loading...', 'image check'), ('Searching SCSI ID', 'scan'), ('Welcome to ORVA', 'banner')) if any(p in x for x in t)), 'start-up'))" "$dir/rec/transcript.jsonl" 2>/dev/null)
  echo "$sig after $delay ms (reached: ${phase:-start-up}): exit $rc"
}

# A signal right after the terminal was taken, with the snapshot file a
# FIFO that nobody reads: the set-up does not wait for a reader, so the
# signal finds the run going.  It must end in order with the signal's code,
# restore the terminal and say in one line that the record was not written,
# not leave it to the terminal library's own handler (exit code 1, no word).
setup_trial() {
  local dir=$work/setup
  mkdir -p "$dir"
  mkfifo "$dir/fifo"
  cat >"$dir/run.sh" <<EOF
stty -g >"$dir/stty.before"
bash -c 'echo \$\$ >"\$0/pid"; exec "\$@"' "$dir" "$bin" --screen=tty --clock=virtual --aspi=none \
  --snapshots="$dir/fifo" -- -s -e3 -d6 -fx 2>"$dir/stderr"
echo \$? >"$dir/rc.tmp"
stty -g >"$dir/stty.after"
mv "$dir/rc.tmp" "$dir/rc"
sleep 600
EOF
  runs=$((runs + 1))
  new_server
  tm new-session -d -s t -x 100 -y 50 "bash $dir/run.sh"
  wait_file "$dir/pid" 100 || { fail INT "while the machine is set up" "the run did not start"; return; }
  # The terminal is taken before the snapshot file is opened.
  for _ in $(seq 100); do [ "$(tm display -p -t t '#{alternate_on}')" = 1 ] && break; sleep 0.05; done
  sleep 0.2
  kill -s INT "$(cat "$dir/pid")"
  wait_file "$dir/rc" 300 || { fail INT "while the machine is set up" "the run did not end"; return; }
  local rc
  rc=$(cat "$dir/rc")
  [ "$rc" = 255 ] || fail INT "while the machine is set up" "exit code $rc, expected 255"
  grep -q "^quenda: --snapshots=$dir/fifo: nobody opened the FIFO for reading" "$dir/stderr" ||
    fail INT "while the machine is set up" "no line says the record was not written: $(cat "$dir/stderr")"
  cmp -s "$dir/stty.before" "$dir/stty.after" || fail INT "while the machine is set up" "the terminal settings were not restored"
  [ "$(tm display -p -t t '#{alternate_on}')" = 0 ] || fail INT "while the machine is set up" "the terminal stayed on the alternate screen"
  echo "INT while the machine is set up: exit $rc, $(cat "$dir/stderr")"
  tm kill-server 2>/dev/null
}
setup_trial

declare -A code=([INT]=255 [TERM]=143 [HUP]=129)
if [ -n "${SIGNAL_PLAN:-}" ]; then  # e.g. "INT:5 TERM:12000": signals and moments in ms
  for p in $SIGNAL_PLAN; do trial "${p%%:*}" "${code[${p%%:*}]}" "${p##*:}"; done
  echo "signals: $runs runs, $early before the program started, $failures failures"
  [ "$failures" -eq 0 ]
  exit
fi

for _ in $(seq "$trials"); do
  for pair in INT:255 TERM:143 HUP:129; do
    # One moment in four falls into the first 50 ms (the terminal being set
    # up); the others anywhere up to the countdown.
    if [ $((RANDOM % 4)) -eq 0 ]; then
      delay=$((RANDOM % 50))
    else
      delay=$((50 + (RANDOM * 32768 + RANDOM) % (max_ms - 50)))
    fi
    trial "${pair%%:*}" "${pair##*:}" "$delay"
  done
done

echo "signals: $runs runs, $early before the program started, $failures failures"
[ "$failures" -eq 0 ]
