#!/bin/bash
# SPDX-License-Identifier: MIT
# One whole interactive run in a real terminal: tmux runs the program in an
# 80x25 pane on the simulated bus (one KMT-4000 at ID 4, a family 2 image),
# the keys are typed with send-keys and the pane is read back as a person
# sees it: the welcome box and the drive line, Enter at the confirmation, the
# report and the bottom bar with its colours, a digit at "Push 0..9 key", the
# menu, 9 to quit, exit code 0 and the summary line left in the terminal.  The virtual clock keeps the countdown and
# the waits short; keys come from the terminal all the same.
set -u

BIN=${QUENDA_BINARY:?QUENDA_BINARY must name the built program}
MKIMAGE=${QUENDA_MKIMAGE:?QUENDA_MKIMAGE must name the image generator}
[ -x "$MKIMAGE" ] || { echo "quenda-mkimage is not built: skipped"; exit 77; }

. "$(dirname "${BASH_SOURCE[0]}")/tmux.bash" tty-run
pane_target=run
WORK=$work

row() { pane | sed -n "${1}p" | sed 's/ *$//'; }
colour_row() { pane -e | sed -n "${1}p"; }

expect_row() {
    local n=$1 want=$2 got
    got=$(row "$n")
    [ "$got" = "$want" ] || fail "row $n: expected \"$want\", got \"$got\""
}

# A row's escaped text holds the pattern (bash pattern, escapes included).
expect_colours() {
    local n=$1 pattern=$2 what=$3 got
    got=$(colour_row "$n")
    # shellcheck disable=SC2053
    [[ $got == $pattern ]] || fail "row $n: $what: $(printf '%s' "$got" | cat -v)"
}

ESC=$'\e'
"$MKIMAGE" --family 2 --revision 0200 --output "$WORK/fw.img" || { echo "quenda-mkimage failed"; exit 1; }
image_sum=$(sha256sum < "$WORK/fw.img")

cat >"$WORK/run.sh" <<EOF
cd "$WORK"
"$BIN" --clock=virtual --speaker=off --aspi=sim --drive=4:KMT-4000 -- -s -e2 -d4 -ffw.img
echo "__END__ \$?"
sleep 600
EOF
tm new-session -d -s run -x 80 -y 25 -c "$WORK" "bash $WORK/run.sh"
tm set-option -t run status off >/dev/null

# --- the confirmation ------------------------------------------------------
wait_or_show "Continue ? (Y/N):" || fail "no confirmation question"
expect_row 2 "                   |      Welcome to QUENDA ver 3a20       |"
expect_row 8 "         | The following is target drive Inquiry                     |"
expect_row 14 " | Searching SCSI ID                                                         |"
expect_row 15 " | ID:4 ....#...KESTREL.KMT-4000........0100                                 |"
# The welcome box's frame is cyan, the default answer Y green.
expect_colours 1 "*${ESC}[46m-----*" "the welcome box frame is not cyan"
expect_colours 9 "*${ESC}[32mY${ESC}[37m/N):*" "the default Y is not green"

# --- Enter: the run, up to the report --------------------------------------
tm send-keys -t run Enter
wait_or_show "Push 0..9 key" || fail "the run did not reach \"Push 0..9 key\""
expect_row 8 "         | Loading... [fw.img] OK                                    |"
expect_row 14 " |  ID:4 KESTRE KMT-4000 0100 -> KESTRE KMT-4000 0200 Good                   |"
expect_row 15 " |                                                                           |"
expect_row 24 " Push 0..9 key       4000DriveSCSI       Finished            QUENDA ver 3a20"
# The work box frame is blue; the bottom bar: the prompt blinking black on
# green, the labels black on cyan, " Finished" blinking light grey on blue.
expect_colours 13 "*${ESC}[44m-----*" "the work box frame is not blue"
expect_colours 24 "*${ESC}[5m*${ESC}[42m Push 0..9 key *" "the prompt cell is not blinking on green"
expect_colours 24 "*${ESC}[30m${ESC}[46m 4000DriveSCSI *" "the unit label is not black on cyan"
expect_colours 24 "*${ESC}[5m${ESC}[44m Finished *" "\" Finished\" is not blinking on blue"
expect_colours 24 "*${ESC}[30m${ESC}[46m QUENDA ver 3a20 *" "the mode label is not black on cyan"

# --- a digit: the menu ---------------------------------------------------
tm send-keys -t run 5
wait_or_show "[9] Quit" || fail "no menu after the digit"
expect_row 2 "                   |  === Wellcome to Firmware Changer === |"
expect_row 3 "                   |      [0] Write Firmware again         |"
expect_row 4 "                   |      [9] Quit                         |"
expect_row 14 ""
expect_row 24 " Select:                                                     QUENDA ver 3a20"
expect_colours 1 "*${ESC}[42m-----*" "the menu box frame is not green"
expect_colours 24 "*${ESC}[5m*${ESC}[42m Select: *" "\" Select:\" is not blinking on green"

# --- 9: the end ----------------------------------------------------------
tm send-keys -t run 9
wait_or_show "__END__" || fail "the program did not end after 9"
grep -q '^__END__ 0$' <(pane) || fail "exit code is not 0: $(pane | grep __END__)"
# The screen was cleared before the end, and once the terminal is restored
# the summary of the drives stays in it: above the end marker there is the
# report's verdict for ID 4 and nothing else (a line longer than the
# terminal is wrapped by it: -J joins it again).
above=$(pane -J | sed -n '/^__END__/q;p' | sed 's/ *$//' | grep -v '^$')
[ "$above" = "quenda: -a1 ID 4 serial SIMA1ID4 KESTRE KMT-4000 0100 -> KESTRE KMT-4000 0200: Good" ] || {
    fail "the terminal does not show the summary alone after the end"
    pane
}

# The image and the directory are as they were.
[ "$(sha256sum < "$WORK/fw.img")" = "$image_sum" ] || fail "the image file changed"
[ "$(cd "$WORK" && ls -A | tr '\n' ' ')" = "fw.img run.sh " ] ||
    fail "the directory changed: $(cd "$WORK" && ls -A | tr '\n' ' ')"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "interactive run checks passed"
