#!/bin/bash
# SPDX-License-Identifier: MIT
# A tape-mode run (-t -e3 -d6) against tgt's tapes: the cartridge wait
# succeeds (tgt's tapes are loaded) and the header commands fail with
# ILLEGAL REQUEST.  The image is read-only (chmod 444, its times set back):
# its mode, owner, times and bytes are those it had before.
. "$(dirname "$0")/iscsi_tgt.bash"

tgt_require
tgt_start 2
make_image 3
chmod 444 "$WORK/fw.img"
touch -d '2026-01-02 03:04:05' "$WORK/fw.img"
before=$(image_state "$WORK/fw.img")
quenda_start '\r99' -t -e3 -d6 -ffw.img
quenda_wait 240
[ "$RC" = 0 ] || fail "exit code $RC"
after=$(image_state "$WORK/fw.img")
[ "$after" = "$before" ] || fail "the image changed: $before -> $after"

for id in 1 2; do
    expect_text "ID:$id Drive is ready"
    expect_text "ID:$id writing vendor buffer . fail 05-20:00-00"
done
expect_text " Finished"
[ -z "$(stderr_besides_summary)" ] || fail "standard error: $(cat "$WORK/err")"
# Each drive has its line in the summary.
for id in 1 2; do
    grep -qxF "quenda: -a1 ID $id serial beaf1$id IET VIRTUAL-TA 0001: Fail (the tape header failed at part 1 of 4 (05-20:00-00); it was not told to write the tape)" "$WORK/err" || fail "no summary line for ID $id: $(cat "$WORK/err")"
done
echo PASS
