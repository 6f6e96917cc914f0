#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The platform's guards at the edges of a run:
#  - standard descriptors closed at start are /dev/null: with stdin closed
#    the run ends at its first question with the keys-ran-out exit (255);
#    with stdout closed a scripted run ends normally;
#  - a terminal that cannot show the screen is refused before the program
#    starts (exit 2, one line naming TERM), in a real terminal (tmux) with
#    TERM unset, dumb or unknown, and with --screen=tty; --screen=auto with
#    stdout not a terminal runs headless whatever TERM says.
set -u
bin=$(readlink -f "${QUENDA_BINARY:?QUENDA_BINARY must name the binary}")
mkimage=$(readlink -f "${QUENDA_MKIMAGE:?QUENDA_MKIMAGE must name the image generator}")

. "$(dirname "${BASH_SOURCE[0]}")/tmux.bash" guards


"$mkimage" --family 2 --revision 0200 --output "$work/fw.img" || { echo "quenda-mkimage failed"; exit 1; }
run=(--clock=virtual --speaker=off --aspi=sim --drive=4:KMT-4000)
prog=(-- -s -e2 -d4 -ffw.img)
cd "$work" || exit 1

# --- closed standard descriptors --------------------------------------------
# (timeout is a guard against a run that polls a closed input for ever)
timeout 60 "$bin" --screen=none "${run[@]}" "${prog[@]}" <&- >out.txt 2>err.txt
rc=$?
[ "$rc" = 255 ] || fail "stdin closed: exit $rc, not 255"
grep -qx "quenda: standard input ended while the program waits for a key" err.txt ||
  fail "stdin closed: no keys-ran-out line: $(cat err.txt)"
grep -q "Continue ? (Y/N):" out.txt || fail "stdin closed: the last screen is not the confirmation"

timeout 60 "$bin" --screen=none "${run[@]}" --keys='\r99' --snapshots=snap.txt "${prog[@]}" >&- 2>err.txt
rc=$?
[ "$rc" = 0 ] || fail "stdout closed: exit $rc, not 0: $(cat err.txt)"
grep -q "ID:4 KESTRE KMT-4000 0100 -> KESTRE KMT-4000 0200 Good" snap.txt ||
  fail "stdout closed: the run did not update the drive"
rm -f out.txt err.txt snap.txt

# --- terminals that cannot be driven ---------------------------------------
# In a tmux pane (stdout a terminal): the default --screen=auto and --screen=tty.
want_line() {  # err file, TERM description
  local lines
  lines=$(wc -l <"$1")
  [ "$lines" = 1 ] || fail "$2: $lines lines on stderr: $(cat "$1")"
  grep -q "TERM" "$1" && grep -q -- "--screen=none" "$1" || fail "$2: the line does not name TERM and the way out: $(cat "$1")"
}
n=0
for setting in "-u TERM" "TERM=dumb" "TERM=no-such-terminal"; do
  for screen in "" "--screen=tty"; do
    n=$((n + 1))
    cat >"$work/pane$n.sh" <<EOF
cd "$work"
env $setting "$bin" $screen ${run[*]} ${prog[*]} 2>"$work/err$n.txt"
echo "rc=\$?" >"$work/rc$n.txt"
EOF
    tm new-session -d -s "p$n" -x 80 -y 25 "bash $work/pane$n.sh; sleep 600"
    for _ in $(seq 200); do [ -s "$work/rc$n.txt" ] && break; sleep 0.1; done
    what="env $setting ${screen:---screen=auto}"
    if [ ! -s "$work/rc$n.txt" ]; then
      fail "$what: the run did not end (it waits on a terminal it cannot draw)"
      continue
    fi
    [ "$(cat "$work/rc$n.txt")" = "rc=2" ] || fail "$what: $(cat "$work/rc$n.txt"), not rc=2"
    want_line "$work/err$n.txt" "$what"
  done
done
grep -q "TERM is not set" "$work/err1.txt" || fail "TERM unset: $(cat "$work/err1.txt")"
grep -q "TERM=dumb" "$work/err3.txt" || fail "TERM=dumb: $(cat "$work/err3.txt")"
grep -q "TERM=no-such-terminal" "$work/err5.txt" || fail "unknown TERM: $(cat "$work/err5.txt")"

# Not a terminal: --screen=tty is refused the same way, --screen=auto is headless.
env -u TERM timeout 60 "$bin" --screen=tty "${run[@]}" --keys='\r99' "${prog[@]}" >/dev/null 2>err.txt
rc=$?
[ "$rc" = 2 ] || fail "--screen=tty, TERM unset, no terminal: exit $rc, not 2"
want_line err.txt "--screen=tty, TERM unset, no terminal"
env -u TERM timeout 60 "$bin" "${run[@]}" --keys='\r99' "${prog[@]}" >out.txt 2>err.txt
rc=$?
[ "$rc" = 0 ] || fail "--screen=auto, TERM unset, stdout a file: exit $rc, not 0: $(cat err.txt)"
# (standard error holds the summary of the drives, nothing else)
grep -v '^quenda: -a[0-9] ID ' err.txt | grep -q . && fail "--screen=auto, TERM unset, stdout a file: $(cat err.txt)"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "ok"
