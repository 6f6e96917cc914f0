# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# What the tests that run the binary in a real terminal share: tmux on
# servers of the test's own, a working directory of its own, and a wait for
# text on the pane.  A test sources it after `set -u`, naming itself:
#   . "$(dirname "${BASH_SOURCE[0]}")/tmux.bash" platform-tty
# Without tmux the test is skipped (exit 77).  Then
#   work        a fresh directory, removed when the test ends;
#   sock        the current server's name; tm runs tmux on it;
#   new_server  a fresh server for the next session (the earlier ones stay
#               until the end);
#   pane_target the session that pane and wait_for read (default t);
#   pane [-e]   the pane's text (with -e its colours);
#   wait_for TEXT [TENTHS]  waits (300 tenths unless told; a guard against
#               a hang only) until the pane shows TEXT;
#   wait_or_show TEXT [TENTHS]  the same, showing the pane when TEXT never
#               came;
#   fail WHY    one failed check, counted in failures (a test may define
#               its own fail after sourcing this file);
#   start_halted_run COLS ROWS  session t of COLS x ROWS, no status line,
#               running $bin with an ASPI manager that cannot be opened: the
#               start-up screen, "Open error", Enter, the halt line; then
#               "rc=N", and the pane stays.
# When the test ends, however it ends, every server it started is killed
# and its socket removed, and work (checks.bash's WORK) is removed.
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }

tmux_name=${1:?the sourcing test names itself}
tmux_servers=()
# shellcheck source=checks.bash
. "$(dirname "${BASH_SOURCE[0]}")/checks.bash"  # WORK, fail, finish
work=$WORK
pane_target=t

new_server() {
  sock="quenda-$tmux_name-$$-${#tmux_servers[@]}"
  tmux_servers+=("$sock")
}
tm() { tmux -L "$sock" -f /dev/null "$@"; }

tmux_cleanup() {
  local s sockets="${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)"
  for s in "${tmux_servers[@]}"; do
    tmux -L "$s" kill-server >/dev/null 2>&1
    rm -f "$sockets/$s"
  done
  rm -rf "$work"
}
trap tmux_cleanup EXIT
new_server

pane() { tm capture-pane -p "$@" -t "$pane_target" 2>/dev/null; }

wait_for() {
  local i
  for ((i = 0; i < ${2:-300}; i++)); do
    pane | grep -qF -- "$1" && return 0
    tm has-session -t "$pane_target" 2>/dev/null || break  # gone: it will never show
    sleep 0.1
  done
  return 1
}

wait_or_show() {
  wait_for "$@" && return 0
  echo "--- pane, waiting for \"$1\" ---"
  pane
  return 1
}

start_halted_run() {
  cat >"$work/run.sh" <<EOF
cd "$work"
"$bin" --clock=virtual --speaker=off --aspi=sim --aspi-fault=open \
  -s -e3 -d6 -fimage.bin
echo "rc=\$?"
sleep 600
EOF
  tm new-session -d -s t -x "$1" -y "$2" "bash $work/run.sh"
  tm set-option -t t status off >/dev/null
}
