#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Keys typed in a real terminal (tmux) reach the program as PC keys: at the
# "Push 0..9 key" prompt every key is echoed as the second character of its
# key code (the character, or the character of its scan code), which the
# transcript records; the digit typed last ends the prompt.
set -u
command -v python3 >/dev/null || { echo "python3 is missing"; exit 77; }
bin=${QUENDA_BINARY:?QUENDA_BINARY must name the binary}

. "$(dirname "${BASH_SOURCE[0]}")/tmux.bash" platform-keys

fail() { echo "FAIL: $*"; echo "--- screen:"; pane; exit 1; }

head -c 633160 /dev/urandom >"$work/FW.BIN"
cat >"$work/run.sh" <<EOF
cd "$work"
"$bin" --clock=virtual --speaker=off --aspi=sim --drive=4:KMT-6000 \
  --transcript=t.json -s -e3 -d6 -fFW.BIN
echo "rc=\$?"
sleep 600
EOF

tm new-session -d -s t -x 80 -y 25 "bash $work/run.sh"
tm set-option -t t status off >/dev/null

wait_for "(Y/N):" || fail "the confirmation did not appear"
tm send-keys -t t Enter
wait_for "Push 0..9 key" || fail "the cycle did not reach its prompt"

# One key at a time, so that no key is taken for the second half of Alt.
keys=(F1 F7 F11 F12 Up Down Left Right Home End PPage NPage IC DC Tab Escape BSpace a M-x M-1 C-@ M-b)
for k in "${keys[@]}"; do
  tm send-keys -t t "$k"
  sleep 0.2
done
wait_for "Select:" || fail "Alt+B (the character 0) did not end the prompt"
tm send-keys -t t 9
wait_for "rc=0" || fail "9 at the menu did not end the run with 0"

python3 - "$work/t.json" <<'EOF' || fail "the keys did not arrive as PC keys"
import json, sys
texts = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
start = min(i for i, t in enumerate(texts) if t.get("text", "").strip() == "Push 0..9 key")
echo = [t["text"] for t in texts[start:]
        if len(t.get("text", "")) == 1 and t["window"] == [1, 24, 18, 24]]
# F1 59 ';', F7 65 'A', F11 133 'à', F12 134 'å', Up 72 'H', Down 80 'P', Left 75 'K',
# Right 77 'M', Home 71 'G', End 79 'O', PgUp 73 'I', PgDn 81 'Q', Ins 82 'R', Del 83 'S',
# Tab, Esc and Backspace '<', a 'A', Alt+X 45 '-', Alt+1 120 'x', Ctrl+@ 3, Alt+B 48 '0'.
want = [";", "A", "à", "å", "H", "P", "K", "M", "G", "O", "I", "Q", "R", "S",
        "<", "<", "<", "A", "-", "x", "\x03", "0"]
if echo[:len(want)] != want:
    print("echoed:", echo)
    print("wanted:", want)
    sys.exit(1)
EOF
echo "ok"
