#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A terminal smaller than 80 x 25 in a real terminal (tmux): the request for
# a larger one fits every size from 20 columns on, with the size needed and
# the size there both whole on the screen; a terminal that starts small and
# then grows gets the screen, and the run leaves one copy of it in the
# scrollback (the plain lines after the end), not two.
set -u
bin=${QUENDA_BINARY:?QUENDA_BINARY must name the binary}

. "$(dirname "${BASH_SOURCE[0]}")/tmux.bash" tty-small

fail() { echo "FAIL: $*"; echo "--- screen:"; pane; exit 1; }

start_halted_run 60 20
wait_for "60 x 20" || fail "no request for a larger terminal at 60 x 20"

# Sizes from 20 columns on: the needed and the actual size, each on one line.
for size in "20 8" "20 3" "20 2" "20 1" "27 4" "40 2" "79 24" "30 40"; do
  read -r cols rows <<<"$size"
  tm resize-window -t t -x "$cols" -y "$rows"
  wait_for "$cols x $rows" 30 || wait_for "${cols}x${rows}" 10 ||
    fail "at $cols x $rows the size there is not shown whole"
  pane | grep -qE "80 x 25|80x25" || fail "at $cols x $rows the size needed is not shown whole"
done

# Grown to 80 x 25: the screen; then the end.
tm resize-window -t t -x 80 -y 25
wait_for "Open error" || fail "the screen was not drawn after the terminal grew"
tm send-keys -t t Enter
wait_for "Halt!" || fail "the halt line did not appear"
tm send-keys -t t C-c
wait_for "rc=255" || fail "Ctrl-C did not end the run with 255"

# The scrollback and the screen together hold the last screen once.
copies=$(tm capture-pane -p -S - -t t | grep -c "Open error")
[ "$copies" = 1 ] || fail "the scrollback holds $copies copies of the screen, not 1"
echo "ok"
