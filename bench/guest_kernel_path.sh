#!/bin/bash
# SPDX-License-Identifier: MIT
# The kernel path's costs, in the qemu guest of tools/vm (one boot, TCG):
#   run    a real-clock SCSI-mode run of seven virtual drives over SCSI
#          generic (the SCSI-mode table of tests/system/vdrive.sh, one
#          cycle), alone in the guest, against the same run on the simulated
#          bus under the real clock in the guest (and both against the
#          virtual clock, which also counts time the real clock does not
#          spend); once with the drive that vanishes after it reprograms and
#          once with a plain drive in its place, which tells that drive's
#          share; and where each drive's time went, request by request
#   write  one WRITE BUFFER of 31,658 bytes (mode 2, as the program sends
#          them) to a virtual drive that answers at once (--no-latency), so
#          that only the path is timed: through the program over SCSI
#          generic and over iSCSI (post to completion in its trace, 20
#          commands, to the millisecond), and with sg_write_buffer on the
#          same device (20 commands in one process, --bpw, less the same
#          process with --dry-run, five times each)
# It prints the figures and ratios of this one run; nothing is checked.
# docs/performance.md ("On the real path") keeps the last ones.
#
# usage: bench/guest_kernel_path.sh BUILD_DIR   (quenda, quenda-mkimage and
#        quenda-vdrive in it; sg_write_buffer from sg3-utils on this machine)
set -u
build=$(cd "${1:?usage: guest_kernel_path.sh BUILD_DIR}" && pwd)
export QUENDA_BINARY=$build/quenda QUENDA_MKIMAGE=$build/quenda-mkimage
export QUENDA_SOURCE_DIR=${QUENDA_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
GUEST_TEST=guest_kernel_path
cd "$build" || exit 1
. "$QUENDA_SOURCE_DIR/tests/system/guest.bash"
command -v sg_write_buffer >/dev/null || skip "sg_write_buffer is not installed (Debian package sg3-utils)"
guest_begin
guest_stage "$build/quenda-vdrive" test/quenda-vdrive
guest_stage "$(command -v sg_write_buffer)" bin2/sg_write_buffer
"$QUENDA_MKIMAGE" --family 3 --revision 0200 --output "$work/fw3.img" >/dev/null || guest_die "mkimage"
cp "$src/tools/vm/target-setup.sh" "$work/fw3.img" "$payload/test/"
: >"$payload/test/target"

drives_V=(0:KMT-6000 1:KMT-6000,keep-rev 2:KMT-6000,fail-write=3 3:KMT-4000 4:KMT-2000
    5:KMT-6000,rev=0150,new-extra=0002 6:KMT-6000,vanish)
drives_P=("${drives_V[@]:0:6}" 6:KMT-6000)
KEYS='\r99'
ARGS='-s -e3 -d6 -ffw3.img'
for r in V P; do
    declare -n d=drives_$r
    for drive in "${d[@]}"; do echo "user_0/$r${drive%%:*}=$drive"; done
    # The same run on the simulated bus's virtual clock, here.
    mkdir -p "$work/sim.$r"
    cp "$work/fw3.img" "$work/sim.$r/"
    opts=()
    for drive in "${d[@]}"; do opts+=("--drive=$drive"); done
    (cd "$work/sim.$r" && "$QUENDA_BINARY" --aspi=sim --clock=virtual --screen=none --speaker=off \
        --transcript=transcript --trace=trace "--keys=$KEYS" "${opts[@]}" -- $ARGS >/dev/null 2>&1)
    unset -n d
done >"$payload/test/drives.conf"
# Its reprogramming takes a tenth of a second: the next run finds it again.
echo "user_0/W0=0:KMT-6000,busy-ms=100" >"$payload/test/fast.conf"
printf -- '--drive=%s\n' "${drives_V[@]}" >"$payload/test/sim.V"
printf -- '--drive=%s\n' "${drives_P[@]}" >"$payload/test/sim.P"

cat >"$payload/test/run.sh" <<GUEST
#!/bin/sh
export PATH=/bin2:/bin
cd /test
KEYS='$KEYS'
ARGS='$ARGS'
GUEST
cat >>"$payload/test/run.sh" <<'GUEST'
IQN=iqn.2026-12.local.quenda:bench
mkdir -p /out /work
exec 2>/out/guest.err
now() { cut -d' ' -f1 /proc/uptime; }
setup() { sh /test/target-setup.sh "$@" || echo "SETUP-FAILED $*" >>/out/notes; }
while IFS='=' read -r bs desc; do setup user "${bs#user_0/}" "quenda/${bs#user_0/}"; done </test/drives.conf
setup user W0 quenda/W0
(cd /work && exec /test/quenda-vdrive --config=/test/drives.conf 2>/out/vdrive.log) &
(cd /work && exec /test/quenda-vdrive --no-latency --log --config=/test/fast.conf 2>/out/fast.log) &
for i in $(seq 100); do
    grep -q serving /out/vdrive.log && grep -q serving /out/fast.log && break
    sleep 0.1
done
wwn() { case $1 in V) echo naa.5001405000000011 ;; P) echo naa.5001405000000012 ;; W) echo naa.5001405000000013 ;; esac; }
loop_up() {  # loop_up RUN IDS
    for id in $2; do setup loop "$(wwn $1)" $id user_0/$1$id; done
    for id in $2; do
        address=$(cat /sys/kernel/config/target/loopback/$(wwn $1)/tpgt_$id/address 2>/dev/null)
        for i in $(seq 100); do
            [ -d /sys/bus/scsi/devices/$address:0/scsi_generic ] && break
            sleep 0.1
        done
    done
}
for r in V P; do
    loop_up $r "0 1 2 3 4 5 6"
    cp /test/fw3.img /work/
    t0=$(now)
    (cd /work && /test/quenda --screen=none --speaker=off --aspi=sg --trace=/out/$r.trace --keys="$KEYS" \
        -- $ARGS >/dev/null 2>/out/$r.err)
    t1=$(now)
    echo "$t0 $t1" >/out/$r.time
    setup unloop $(wwn $r)
done

# Both tables on the simulated bus, under the real clock.
for r in V P; do
    cp /test/fw3.img /work/
    t0=$(now)
    (cd /work && /test/quenda --screen=none --speaker=off --aspi=sim --clock=real $(cat /test/sim.$r) \
        --trace=/out/R$r.trace --keys="$KEYS" -- $ARGS >/dev/null 2>/out/R$r.err)
    t1=$(now)
    echo "$t0 $t1" >/out/R$r.time
done

# One WRITE BUFFER at a time: the program's 20, until it tells the drive to
# reprogram itself (then it is ended), over SCSI generic and iSCSI.
setup iscsi $IQN - 0 user_0/W0
loop_up W 0
address=$(cat /sys/kernel/config/target/loopback/$(wwn W)/tpgt_0/address):0
sg=/dev/$(ls /sys/bus/scsi/devices/$address/scsi_generic)
writes() {  # writes NAME ASPI
    n=$(grep -c '3B05' /out/fast.log)
    (cd /work && exec /test/quenda --screen=none --speaker=off --aspi=$2 --trace=/out/$1.trace --keys='\r99' \
        -- -s -e3 -d6 -ffw3.img >/dev/null 2>/out/$1.err) &
    pid=$!
    for i in $(seq 1200); do
        [ "$(grep -c '3B05' /out/fast.log)" -gt "$n" ] && break
        sleep 0.1
    done
    kill -INT $pid
    wait $pid
    # The drive reprograms itself for 0.2 s after that command (busy-ms=100)
    # and leaves what comes meanwhile unanswered: the next run waits it out.
    sleep 1
}
writes sg sg
writes iscsi iscsi:iscsi://127.0.0.1/$IQN
# The program left the drive with a unit attention: taken first.
for i in 1 2; do
    sg_write_buffer --mode=2 --in=/test/fw3.img --length=31658 $sg >/dev/null 2>&1
done
for how in dry real; do
    flag=
    [ $how = dry ] && flag=--dry-run
    t0=$(now)
    for i in 1 2 3 4 5; do
        sg_write_buffer $flag --mode=2 --bpw=31658 --in=/test/fw3.img --length=633160 $sg >>/out/tool.err 2>&1
    done
    t1=$(now)
    echo "$t0 $t1" >/out/tool.$how
done
echo "=== ARCHIVE"
tar -C /out -czf - . | base64
echo "=== END"
GUEST
chmod +x "$payload/test/run.sh"

guest_boot 1200 2
g=$work/guest
guest_unpack "$g"
[ -s "$g/notes" ] && echo "the set-up: $(cat "$g/notes")"
[ -s "$g/tool.err" ] && echo "sg_write_buffer: $(sort -u "$g/tool.err" | head -3)"

# Where the time went: each drive's requests in the run and in the same run
# on the simulated bus, one by one; the time from one request of a drive to
# its next beyond the simulated bus's is the excess of the first one's kind
# (by its operation code; the reset is "reset").  Per kind: the requests,
# their excess in all and per request, and the largest one.
excess() {  # excess REFERENCE-TRACE TRACE
    python3 - "$1" "$2" <<'PY'
import collections, json, sys
def posts(path):
    by = collections.defaultdict(list)
    for line in open(path):
        e = json.loads(line)
        if e.get("event") != "post" or e.get("command") not in (2, 4):
            continue
        kind = "reset" if e["command"] == 4 else e["cdb"][:2].upper()
        by[(e["adapter"], e["target"])].append((e["at"], kind))
    return by
virtual, real = posts(sys.argv[1]), posts(sys.argv[2])
kinds = collections.defaultdict(lambda: [0, 0, 0, None])
for drive in sorted(virtual):
    v, r = virtual[drive], real.get(drive, [])
    if len(v) != len(r):
        print("    ID %d: %d requests, %d in the reference run" % (drive[1], len(r), len(v)))
    for k in range(min(len(v), len(r)) - 1):
        extra = (r[k + 1][0] - r[k][0]) - (v[k + 1][0] - v[k][0])
        s = kinds[v[k][1]]
        s[0] += 1
        s[1] += extra
        if s[3] is None or extra > s[2]:
            s[2], s[3] = extra, drive[1]
for kind, (n, total, most, where) in sorted(kinds.items(), key=lambda kv: -kv[1][1]):
    print("    %-5s %4d requests: %+8d ms in all, %+6.1f ms each, at most %+d ms (ID %d)" % (kind, n, total, total / n, most, where))
PY
}
echo "the kernel path in the guest (TCG, two processors, $(basename "$build")'s binaries):"
for r in V P; do
    v=$(tail -1 "$work/sim.$r/transcript" | sed 's/.*"at":\([0-9]*\).*/\1/')
    what="with the drive that vanishes"
    [ $r = P ] && what="with a plain drive in its place"
    echo "  seven-drive SCSI-mode run, $what:"
    awk -v v="$v" 'NR == FNR {sim = $2 - $1; next} {printf "    over sg %.2f s, on the simulated bus %.2f s: %.4f (on the virtual clock %.2f s: %.4f and %.4f)\n", $2 - $1, sim, ($2 - $1) / sim, v / 1000, ($2 - $1) * 1000 / v, sim * 1000 / v}' "$g/R$r.time" "$g/$r.time"
    echo "    from each request of a drive to its next, over sg beyond the simulated bus (summed over the drives):"
    excess "$g/R$r.trace" "$g/$r.trace"
done
per() {  # per TRACE: median ms from post to completion of the WRITE BUFFERs mode 2
    python3 -c '
import json, statistics, sys
posts, d = {}, []
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("command") != 2 or not e.get("cdb", "").upper().startswith("3B02"):
        continue
    k = (e["target"], e["cdb"])
    if e["event"] == "post":
        posts[k] = e["at"]
    elif e["event"] == "complete" and k in posts:
        d.append(e["at"] - posts.pop(k))
print("%.1f %.2f %d" % (statistics.median(d), statistics.mean(d), len(d)) if d else "nan nan 0")
' "$1"
}
read -r sgmed sgms sgn < <(per "$g/sg.trace")
read -r ismed isms isn < <(per "$g/iscsi.trace")
tool=$(awk 'NR == FNR {dry = $2 - $1; next} {printf "%.1f", (($2 - $1) - dry) * 1000 / 100}' "$g/tool.dry" "$g/tool.real")
echo "  WRITE BUFFER of 31,658 bytes to a drive that answers at once:"
echo "    sg_write_buffer (100 commands in 5 processes, less 5 dry runs): $tool ms each"
echo "    the program over SCSI generic: mean $sgms ms, median $sgmed ms ($sgn commands): $(awk -v a="$sgms" -v b="$tool" 'BEGIN {printf "%.2f", a / b}') x sg_write_buffer"
echo "    the program over iSCSI: mean $isms ms, median $ismed ms ($isn commands): $(awk -v a="$isms" -v b="$tool" 'BEGIN {printf "%.2f", a / b}') x sg_write_buffer"
[ -n "${QUENDA_KEEP:-}" ] && cp -r "$work" "$QUENDA_KEEP"
exit 0
