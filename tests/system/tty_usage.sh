#!/bin/bash
# SPDX-License-Identifier: MIT
# The program in a real terminal: tmux runs it in an 80x25 pane and the pane
# is read back as a person would see it.
#  1. Without arguments the usage text is shown; after the end it stays in the
#     terminal as plain lines, in the terminal's own colours.
#  2. While the program waits on its halt line (no ASPI manager), that line is
#     red with light grey text and the report above is light grey on black.
set -u

BIN=${QUENDA_BINARY:?QUENDA_BINARY must name the built program}

. "$(dirname "${BASH_SOURCE[0]}")/tmux.bash" tty-usage
pane_target=quenda
WORK=$work


# Each run gets a tmux server of its own.
start() {
    tm kill-server >/dev/null 2>&1
    new_server
    tm new-session -d -s quenda -x 80 -y 25 -c "$WORK" \
        "$* ; echo \"__END__ \$?\"; sleep 60"
}

# --- 1. the usage text ------------------------------------------------------
start "$BIN" --clock=virtual
wait_or_show "__END__" || fail "the program did not end"
pane > "$WORK/usage.txt"
pane -e > "$WORK/usage-colours.txt"

expected_usage='USAGE: QUENDA -a1 -t -e1 -d2 -f...
----------------------------------
-a#  : Adapter number (default:a1)
-t   : Make Drive firmware reprograming tape
-ta  : Make AutoLoader firmware reprograming tape
-s   : Change drive firmware by SCSI
-e1  : Pelor code (KMT-2000) file (default)
-e2  : Vimsy code (KMT-4000) file
-e3  : Zarik code (KMT-6000) file
-d2  : KMT-2000 drive (default) {-d4:KMT-4000, -d6:KMT-6000}
-f   : file name (-ffile_name)
-id# : # is SCSI ID (default:auto search)
-dr  : Disable SCSI bus reset (default=Enable)
-li  : Long inquiry
Example,
QUENDA -a1 -t -e1 -d2 -id4 -f0330.STD  :Pelor firmware tape
QUENDA -a1 -t -e2 -d2 -id5 -f0195.ORV  :Vimsy firmware tape
QUENDA -a1 -t -e3 -d2 -id6 -f0123.ORV  :Zarik firmware tape
QUENDA -a1 -s -e3 -d6 -fa:\0123.ORV    :SCSI reprogram 6000
QUENDA -a1 -ta -e2 -d2 -id5 -fA015.ORV :AutoLoader firmware tape'

grep -q '^__END__ 0$' "$WORK/usage.txt" || fail "exit code is not 0: $(grep __END__ "$WORK/usage.txt")"
# The usage lines stand together, directly above the end marker.
got_usage=$(grep -B20 '^__END__' "$WORK/usage.txt" | head -20)
[ "$got_usage" = "$expected_usage" ] || {
    fail "usage text differs"
    diff <(echo "$expected_usage") <(echo "$got_usage")
}
grep -qx 'Welcome to ORVA DDS QUENDA version 3a20' "$WORK/usage.txt" || fail "first banner line missing"
grep -qx "$(printf '%36s' '')(C) ORVA firmware changer for DDS drives." "$WORK/usage.txt" ||
    fail "second banner line missing"
# The terminal is restored: the lines left behind carry no colour of the
# program's (no background, blink or reverse attributes).
if grep -qE $'\e\\[[0-9;]*(4[0-7]|5|7)m' "$WORK/usage-colours.txt"; then
    fail "the screen left behind still carries the program's attributes"
    cat -v "$WORK/usage-colours.txt"
fi

# --- 2. colours while the program runs: the halt line -----------------------
start "$BIN" --clock=virtual --aspi=none -s -e3 -d6 -ffile
wait_or_show "Open error" || fail "no \"Open error\""
tm send-keys -t quenda Enter
wait_or_show " Halt!  Can not open ASPI. Push Enter" || fail "no halt line"
pane -e -N > "$WORK/halt-colours.txt"
halt_row=$(sed -n 22p "$WORK/halt-colours.txt")
report_row=$(sed -n 3p "$WORK/halt-colours.txt")
# Row 22: red background (41), light grey text (37 or the default fg).
case "$halt_row" in
    *$'\e[41m'*" Halt!  Can not open ASPI. Push Enter"*) ;;
    *) fail "halt line is not red: $(echo "$halt_row" | cat -v)" ;;
esac
if echo "$halt_row" | grep -qE $'\e\\[[0-9;]*3[0-689]m'; then
    fail "halt line text is not light grey: $(echo "$halt_row" | cat -v)"
fi
# The rest of the screen is light grey on black; above the halt line no
# other background appears.
sed -n 1,21p "$WORK/halt-colours.txt" | grep -qE $'\e\\[[0-9;]*4[1-7]m' &&
    fail "a coloured background above the halt line"
grep -q $'\e\\[[0-9;]*37m' "$WORK/halt-colours.txt" || fail "no light grey text"
[ "$(echo "$report_row" | sed 's/\x1b\[[0-9;]*m//g' | sed 's/ *$//')" = "Acquired  Memory :263366" ] ||
    fail "row 3 is not the memory line: $(echo "$report_row" | cat -v)"
tm send-keys -t quenda Enter
wait_or_show "__END__" || fail "the program did not end after Enter"
grep -q '^__END__ 0$' <(pane) || fail "halt did not end with exit code 0"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "terminal checks passed"
