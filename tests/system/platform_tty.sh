#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The terminal renderer in a real terminal (tmux): colours, code page 437
# glyphs typed and echoed, the message of a too small terminal and the
# redraw after a resize, Ctrl-C as Ctrl-Break (exit 255), and the last
# screen left as plain lines after the terminal is restored.
set -u
bin=${QUENDA_BINARY:?QUENDA_BINARY must name the binary}

. "$(dirname "${BASH_SOURCE[0]}")/tmux.bash" platform-tty

fail() { echo "FAIL: $*"; echo "--- screen:"; pane; exit 1; }

start_halted_run 80 25

# The program waits for Enter after the failed open, then for the halt line.
wait_for "Open error" || fail "the start-up screen did not appear"
tm send-keys -t t Enter
wait_for "Halt!" || fail "the halt line did not appear"

# Row 22 is red across the screen with light grey text.
row22=$(tm capture-pane -p -e -t t | sed -n 22p)
case "$row22" in
  *"[41m"*|*"[48;5;1m"*|*"[101m"*) ;;
  *) fail "row 22 is not red: $(printf '%q' "$row22")" ;;
esac

# Typed characters are echoed as their glyphs: é is code 130 and back.
tm send-keys -t t -l "é│"
wait_for "Push Enteré│" || fail "the echo of é│ is missing"

# Too small: a clear message; back to 80x25: the screen is drawn again.
tm resize-window -t t -x 60 -y 20
wait_for "80 x 25" || fail "no message for a terminal smaller than 80x25"
tm resize-window -t t -x 80 -y 25
wait_for "Halt!" || fail "the screen was not redrawn after the resize"

# Ctrl-C is Ctrl-Break: exit 255, the last screen stays as plain text.
tm send-keys -t t C-c
wait_for "rc=255" || fail "Ctrl-C did not end the run with 255"
screen=$(tm capture-pane -p -t t)
grep -qF "Open error" <<<"$screen" || fail "the last screen is not left in the terminal"
grep -qF "Halt!  Can not open ASPI" <<<"$screen" || fail "the halt line is not in the last screen"
echo "ok"
