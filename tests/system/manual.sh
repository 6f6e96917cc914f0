#!/bin/bash
# SPDX-License-Identifier: MIT
# The manual pages: groff and mandoc find nothing to warn about, and every
# command of their EXAMPLES sections works as the page shows it (read from
# man's own rendering).  The commands that need real drives (--aspi=sg,
# --aspi=iscsi:, and the virtual drive, which needs the kernel's SCSI target)
# are only listed; the others run in a scratch directory, in
# the order given, with the built programs first on PATH and, for the
# interactive ones, Enter, a digit and 9 typed on standard input.
set -u

SRC=${QUENDA_SOURCE_DIR:?QUENDA_SOURCE_DIR must name the source tree}
BIN=${QUENDA_BINARY:?QUENDA_BINARY must name the built program}
for tool in groff mandoc man; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "FAIL: $tool is not installed (scripts/setup.sh test installs groff-base, mandoc, man-db)"; exit 1; }
done

. "$(dirname "${BASH_SOURCE[0]}")/checks.bash"

pages=("$SRC/man/quenda.1" "$SRC/man/quenda-mkimage.1" "$SRC/man/quenda-vdrive.1")
for page in "${pages[@]}"; do
    out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
    [ -z "$out" ] || fail "groff -man -ww -z $(basename "$page"): $out"
    out=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint $(basename "$page"): $out"
    [ -z "$out" ] || fail "mandoc -Tlint $(basename "$page"): $out"
done

# The EXAMPLES commands as a reader sees them: lines that begin with "$ ",
# a trailing backslash joining the next line.
examples() {
    MANWIDTH=200 man -l "$1" 2>/dev/null | awk '
        /^[A-Z]/ { inex = ($0 == "EXAMPLES") ; next }
        !inex { next }
        { sub(/^ +/, "") }
        cont != "" { cont = cont " " $0; if (cont ~ /\\$/) { sub(/ *\\$/, "", cont); next } print cont; cont = ""; next }
        /^\$ / { line = substr($0, 3); if (line ~ /\\$/) { sub(/ *\\$/, "", line); cont = line; next } print line }'
}

export PATH="$(dirname "$BIN"):$PATH"
mkdir "$WORK/run"
ran=0
listed=0
for page in "${pages[@]}"; do
    while IFS= read -r cmd; do
        case "$cmd" in
            *--aspi=sg* | *--aspi=iscsi:* | quenda-vdrive\ *)
                echo "needs real drives, not run: $cmd"
                listed=$((listed + 1))
                continue ;;
        esac
        ran=$((ran + 1))
        printf '\n59' >"$WORK/keys"
        (cd "$WORK/run" && timeout 300 bash -c "$cmd" <"$WORK/keys" >"$WORK/out" 2>"$WORK/err")
        code=$?
        [ "$code" -eq 0 ] || fail "exit $code from the example: $cmd
$(tail -5 "$WORK/err")"
    done < <(examples "$page")
done
[ "$ran" -ge 4 ] || fail "only $ran example commands were found to run"
# The scripted rehearsal keeps its record in the current directory.
[ -s "$WORK/run/rehearsal.jsonl" ] || fail "the example's record rehearsal.jsonl was not written"

finish "manual checks passed ($ran example commands run, $listed need real drives)"
