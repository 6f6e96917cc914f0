#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Keys typed in a real terminal before a question is on the screen are
# dropped; the same keys typed at the question work.  tmux runs the program
# on the real clock (the waits are the program's own: about 5 s of start-up
# report, a 30 s countdown), one KMT-4000 on the simulated bus:
#  - Enter during the start-up report: the confirmation still waits;
#  - Enter at the confirmation: the run goes on;
#  - "0" "0" during the countdown: "Push 0..9 key" still waits, no menu,
#    no second cycle;
#  - "0" at "Push 0..9 key": the menu; "0" at its " Select:": the second
#    cycle starts; Ctrl-C during it ends the run (255).
set -u
bin=$(readlink -f "${QUENDA_BINARY:?QUENDA_BINARY must name the binary}")
mkimage=$(readlink -f "${QUENDA_MKIMAGE:?QUENDA_MKIMAGE must name the image generator}")

. "$(dirname "${BASH_SOURCE[0]}")/tmux.bash" typeahead

fail() { echo "FAIL: $*"; echo "--- screen:"; pane; exit 1; }
# The pane still shows $1 and not $2 after a second and a half.
still_waiting() {
  sleep 1.5
  pane | grep -qF -- "$1" && ! pane | grep -qF -- "$2"
}

"$mkimage" --family 2 --revision 0200 --output "$work/fw.img" || { echo "quenda-mkimage failed"; exit 1; }
cat >"$work/run.sh" <<EOF
cd "$work"
"$bin" --speaker=off --aspi=sim --drive=4:KMT-4000 --transcript=t.json -- -s -e2 -d4 -ffw.img
echo "rc=\$?"
sleep 600
EOF
tm new-session -d -s t -x 80 -y 25 "bash $work/run.sh"
tm set-option -t t status off >/dev/null

# --- the confirmation ----------------------------------------------------------
wait_for "Welcome to QUENDA" 100 || fail "the program did not start"
pane | grep -qF "(Y/N)" && fail "the confirmation came before the start-up report could be typed into"
tm send-keys -t t Enter
# (the question, or a run that went past it)
wait_for "(Y/N)" 300 || wait_for "Wait ..." 10 || fail "no confirmation question"
still_waiting "Continue ? (Y/N):" "Loading..." && ! pane | grep -qF "Wait ..." || fail "Enter typed during the start-up report answered the confirmation"

tm send-keys -t t Enter
wait_for "Wait ..." 300 || fail "Enter at the confirmation did not start the run"

# --- the countdown -------------------------------------------------------------
tm send-keys -t t 0
sleep 0.3
tm send-keys -t t 0
pane | grep -qF "Push 0..9 key" && fail "the countdown ended before the keys were typed"
wait_for "Push 0..9 key" 1200 || fail "the run did not reach \"Push 0..9 key\""
still_waiting "Push 0..9 key" "Select:" || fail "\"0 0\" typed during the countdown answered \"Push 0..9 key\""

# --- the same keys at the questions -----------------------------------------------
tm send-keys -t t 0
wait_for "[9] Quit" 100 || fail "0 at \"Push 0..9 key\" did not show the menu"
tm send-keys -t t 0
wait_for "Wait ..." 600 || fail "0 at the menu did not start the second cycle"
tm send-keys -t t C-c
wait_for "rc=" 100 || fail "Ctrl-C did not end the run"
pane | grep -q "^rc=255$" || fail "Ctrl-C: $(pane | grep rc=), not rc=255"
echo "ok"
