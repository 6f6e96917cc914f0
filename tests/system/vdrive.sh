#!/bin/bash
# SPDX-License-Identifier: MIT
# Whole runs over the kernel's SCSI stack, against quenda-vdrive's virtual
# drives behind the kernel's SCSI target, in the qemu guest of tools/vm (one
# boot).  In the guest the target is set up through configfs by
# tools/vm/target-setup.sh; every drive is a user-space backstore served by
# quenda-vdrive, exported through the loopback fabric (a SCSI device of the
# guest at its own target ID, with sg and st nodes) or through the iSCSI
# target on 127.0.0.1.  One table of runs is made on three transports:
#   sim     the simulated bus with the same --drive descriptions (here, on
#           the virtual clock)
#   sg      SCSI generic, through the loopback fabric
#   iscsi   the kernel's iSCSI target, one target per run (the tape runs'
#           target asks for CHAP, given with --iscsi-chap-file)
# and on SCSI generic and iSCSI alike each run gives the simulated bus's
# screens (every snapshot, apart from the lines of the disk, the CPU
# measurement and the adapter report), tones, results and reasons in the
# run record, commands and answers to each drive in the trace, and
# reprogramming tapes; what reached each virtual drive (its log) is what the
# trace posted to it.  The differences the kernel's stack cannot help (its
# own unit attention after a reset, a drive that no longer answers) are
# read alike by vdrive_compare.py.  Besides:
#   list, rehearse  --list-drives and --rehearse on sg and iSCSI against the
#           drives of the SCSI-mode run; the rehearsal's outcome is the real
#           run's for every drive without a fault
#   tools   sg3-utils and mt-st drive one virtual drive to a new revision:
#           INQUIRY, WRITE BUFFER mode 2 in chunks at their offsets, mode 5,
#           a device reset and its unit attention, the tape driver's REWIND
#   chap    one-way and mutual CHAP logins, a wrong password and a target
#           that cannot prove itself
# The guest prints its elapsed times; nothing here depends on them.
set -u

GUEST_TEST=vdrive
. "$(dirname "$0")/guest.bash"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
die() { guest_die "$@"; }

here=$(cd "$(dirname "$0")" && pwd)
guest_begin
vdrive=$(dirname "$QUENDA_MKIMAGE")/quenda-vdrive
[ -x "$vdrive" ] || die "quenda-vdrive is not built beside $QUENDA_MKIMAGE"
for tool in sg_inq sg_write_buffer sg_reset sg_turs; do
    command -v $tool >/dev/null || skip "$tool is not installed (Debian package sg3-utils)"
done
[ -x /bin/mt-st ] || [ -x /usr/bin/mt-st ] || command -v mt-st >/dev/null || skip "mt is not installed (Debian package mt-st)"
mt=$(command -v mt-st || echo /bin/mt-st)

# --- The table of runs ------------------------------------------------------
# Each run: its program arguments, its keys, and seven drives at IDs 0-6.
# The tape runs' drives answer REWIND, LOAD/UNLOAD, WRITE BUFFER and the
# vendor command late= instead of in their own times (writing a tape takes a
# minute), the same on every transport.
RUNS=(S T A)
declare -A ARGS KEYS
ARGS[S]='-s -e3 -d6 -ffw3.img'
KEYS[S]='\r90\r99' # two cycles
ARGS[T]='-t -e3 -d6 -ffw3.img'
KEYS[T]='\r99'
ARGS[A]='-ta -e1 -d2 -ffw1.img'
KEYS[A]='\r99'
fast='late=3B:40,late=01:300,late=1B:300,late=E0:300'
drives_S=(0:KMT-6000 1:KMT-6000,keep-rev 2:KMT-6000,fail-write=3 3:KMT-4000 4:KMT-2000
    5:KMT-6000,rev=0150,new-extra=0002 6:KMT-6000,vanish)
drives_T=(0:KMT-6000,tape=T0.tape,$fast 1:KMT-6000,write-protect,$fast 2:KMT-6000,ready-after=2,tape=T2.tape,$fast
    3:KMT-4000,tape=T3.tape,$fast 4:KMT-2000,$fast 5:KMT-6000,tape=T5.tape,$fast 6:KMT-6000,fail-write=2,tape=T6.tape,$fast)
drives_A=(0:KMT-2000,tape=A0.tape,$fast 1:KMT-2000,tape=A1.tape,$fast 2:KMT-6000,$fast 3:KMT-2000,write-protect,$fast
    4:KMT-2000,reject=E0,$fast 5:KMT-2000,ready-after=3,tape=A5.tape,$fast 6:other,$fast)
drives_of() { local -n d=drives_$1; printf '%s\n' "${d[@]}"; }
# Where the faults are: the rehearsal cannot know them.
plain_S='0 3 4'

"$QUENDA_MKIMAGE" --family 3 --revision 0200 --output "$work/fw3.img" >/dev/null || die "mkimage"
"$QUENDA_MKIMAGE" --family 1 --revision 0200 --output "$work/fw1.img" >/dev/null || die "mkimage"

# --- The simulated bus, here -----------------------------------------------
for r in "${RUNS[@]}"; do
    d=$work/sim/$r
    mkdir -p "$d/run"
    cp "$work/fw3.img" "$work/fw1.img" "$d/run/"
    opts=()
    while read -r drive; do opts+=("--drive=$drive"); done < <(drives_of $r)
    (cd "$d/run" && "$QUENDA_BINARY" --aspi=sim --clock=virtual --screen=none --speaker=log:"$d/tones" \
        --snapshots="$d/snapshots" --trace="$d/trace" --record="$d/record" --transcript="$d/transcript" \
        "--keys=${KEYS[$r]}" "${opts[@]}" -- ${ARGS[$r]} >"$d/out" 2>"$d/err")
    echo $? >"$d/rc"
done

# --- The guest --------------------------------------------------------------
guest_stage "$vdrive" test/quenda-vdrive
for tool in sg_inq sg_write_buffer sg_reset sg_turs; do guest_stage "$(command -v $tool)" bin2/$tool; done
guest_stage "$mt" bin2/mt
cp "$src/tools/vm/target-setup.sh" "$work/fw3.img" "$work/fw1.img" "$payload/test/"
: >"$payload/test/target"
# The virtual drives: backstore user_0/<transport><run><ID>, the same
# descriptions as on the simulated bus.  U is the drive the standard tools
# reprogram, C the one behind CHAP.
for x in sg is; do
    for r in "${RUNS[@]}"; do
        while read -r drive; do echo "user_0/$x$r${drive%%:*}=$drive"; done < <(drives_of $r)
    done
done >"$payload/test/drives.conf"
echo "user_0/sgU0=0:KMT-6000,busy-ms=2000" >>"$payload/test/drives.conf"
echo "user_0/isC=0:KMT-6000" >>"$payload/test/drives.conf"
grep '^user_0/sg' "$payload/test/drives.conf" >"$payload/test/drives.sg.conf"
grep '^user_0/is' "$payload/test/drives.conf" >"$payload/test/drives.is.conf"
for r in "${RUNS[@]}"; do
    printf '%s|%s|%s\n' "$r" "${ARGS[$r]}" "${KEYS[$r]}"
done >"$payload/test/runs"
SECRET=Lio-chap-s3cret
TSECRET=Lio-target-s3cret
printf 'user=quser\npassword=%s\n' "$SECRET" >"$payload/test/chap"
printf 'user=quser\npassword=%s\ntarget_user=target\ntarget_password=%s\n' "$SECRET" "$TSECRET" >"$payload/test/chap.mutual"
printf 'user=quser\npassword=%s\ntarget_user=target\ntarget_password=wrong-%s\n' "$SECRET" "$TSECRET" >"$payload/test/chap.badtarget"
printf 'user=quser\npassword=wrong-%s\n' "$SECRET" >"$payload/test/chap.wrong"
chmod 600 "$payload"/test/chap*
cat >"$payload/test/run.sh" <<'GUEST'
#!/bin/sh
# In the guest: set the target up, run the table on sg and iSCSI side by
# side, then the standard tools and the CHAP logins; everything a run left
# goes to /out, which is printed at the end as a compressed archive.
export PATH=/bin2:/bin
cd /test
INIT=iqn.2026-12.local.quenda:initiator
IQN=iqn.2026-12.local.quenda:vdrive
mkdir -p /out
exec 2>/out/guest.err
# Whatever hangs, the archive comes out before the host gives up.
archive() {
    echo "=== ARCHIVE"
    tar -C /out -czf - . | base64
    echo "=== END"
}
(
    sleep 720
    echo "=== WATCHDOG"
    ps >/out/ps.watchdog
    dmesg >/out/dmesg
    archive
    echo "QUENDA-GUEST-POWEROFF"
    poweroff -f
) &
now() { cut -d' ' -f1 /proc/uptime; }
note() { echo "$*" >>/out/notes; }
setup() { sh /test/target-setup.sh "$@" || note "SETUP-FAILED $*"; }
lines() { wc -l <"$1" | tr -d ' '; }

# The backstores, then their server, then the exports (a LUN's first
# commands wait until its device is served).
while IFS='=' read -r bs desc; do
    setup user "${bs#user_0/}" "quenda/${bs#user_0/}"
done </test/drives.conf
for x in sg is; do
    mkdir -p /tmp/vd-$x
    (cd /tmp/vd-$x && exec /test/quenda-vdrive --config=/test/drives.$x.conf --log 2>/out/vdrive.$x.log) &
    echo $! >/tmp/vd-$x.pid
done
for i in $(seq 100); do
    grep -q "serving" /out/vdrive.sg.log && grep -q "serving" /out/vdrive.is.log && break
    sleep 0.1
done

wwn() { case $1 in S) echo naa.5001405000000001 ;; T) echo naa.5001405000000002 ;;
                   A) echo naa.5001405000000003 ;; U) echo naa.5001405000000004 ;; esac; }
loop_up() {  # loop_up RUN [IDS]: the run's sg drives on a loopback host of their own
    for id in ${2:-0 1 2 3 4 5 6}; do
        setup loop "$(wwn $1)" $id user_0/sg$1$id
    done
    for id in ${2:-0 1 2 3 4 5 6}; do
        address=$(cat /sys/kernel/config/target/loopback/$(wwn $1)/tpgt_$id/address 2>/dev/null)
        for i in $(seq 100); do
            [ -d /sys/bus/scsi/devices/$address:0/scsi_tape ] && [ -d /sys/bus/scsi/devices/$address:0/scsi_generic ] && break
            sleep 0.1
        done
    done
}
for r in S T A; do
    t=$IQN-$(echo $r | tr STA sta)
    setup iscsi $t - 0 user_0/is${r}0 user_0/is${r}1 user_0/is${r}2 user_0/is${r}3 \
        user_0/is${r}4 user_0/is${r}5 user_0/is${r}6
done
setup chap $IQN-t - quser "$(sed -n 's/^password=//p' /test/chap)"
setup iscsi $IQN-chap $INIT 0 user_0/isC
loop_up S
ls -l /sys/class/scsi_generic/ >/out/sg.nodes
ls /sys/class/scsi_tape/ >/out/st.nodes

# run NAME ASPI KEYS ARGS [OPTIONS...]: the program with every record into
# /out/NAME (none without KEYS: a drive list), in a directory of its own
# with the images; the virtual drives' log lengths around it.
run() {
    name=$1 aspi=$2 keys=$3 args=$4
    shift 4
    d=/out/$name
    mkdir -p $d /work/$name
    cp /test/fw3.img /test/fw1.img /work/$name/
    set -- --aspi=$aspi "$@"
    [ -n "$keys" ] && set -- --speaker=log:$d/tones --snapshots=$d/snapshots --trace=$d/trace \
        --record=$d/record --transcript=$d/transcript "--keys=$keys" "$@"
    echo "$(lines /out/vdrive.sg.log) $(lines /out/vdrive.is.log)" >$d/log.before
    now >$d/time
    echo "=== RUN $name"
    (cd /work/$name && timeout 400 /test/quenda --screen=none "$@" -- $args >$d/out 2>$d/err)
    echo $? >$d/rc
    echo "=== RC $name $(cat $d/rc)"
    now >>$d/time
    echo "$(lines /out/vdrive.sg.log) $(lines /out/vdrive.is.log)" >$d/log.after
}
arg_of() { sed -n "s/^$1|\([^|]*\)|.*/\1/p" /test/runs; }
keys_of() { sed -n "s/^$1|[^|]*|//p" /test/runs; }
url() { echo "iscsi://127.0.0.1/$IQN-$(echo $1 | tr STA sta)"; }

# The drive lists and the rehearsals of the SCSI-mode run.
run list.sg sg '' '' --list-drives
run list.is iscsi:$(url S) '' '' --list-drives
run rehearse.sg sg "$(keys_of S)" "$(arg_of S)" --rehearse --clock=virtual
run rehearse.is iscsi:$(url S) "$(keys_of S)" "$(arg_of S)" --rehearse --clock=virtual

# The table, SCSI generic and iSCSI side by side.
(
    run S.sg sg "$(keys_of S)" "$(arg_of S)"
    setup unloop $(wwn S)
    loop_up T
    run T.sg sg "$(keys_of T)" "$(arg_of T)"
    setup unloop $(wwn T)
    loop_up A
    run A.sg sg "$(keys_of A)" "$(arg_of A)"
    setup unloop $(wwn A)
) &
sgchain=$!
(
    run S.is iscsi:$(url S) "$(keys_of S)" "$(arg_of S)"
    run T.is iscsi:$(url T) "$(keys_of T)" "$(arg_of T)" --iscsi-chap-file=/test/chap
    run A.is iscsi:$(url A) "$(keys_of A)" "$(arg_of A)"
) &
iscsichain=$!
wait $sgchain
wait $iscsichain

# The standard tools on drive U: INQUIRY, the image in chunks with WRITE
# BUFFER mode 2 at their offsets, mode 5, then a device reset, its unit
# attention, the new revision, and the tape driver.
loop_up U 0
u=$(cat /sys/kernel/config/target/loopback/$(wwn U)/tpgt_0/address):0
sg=/dev/$(ls /sys/bus/scsi/devices/$u/scsi_generic)
st=/dev/n$(ls /sys/bus/scsi/devices/$u/scsi_tape | grep -x 'st[0-9]*')
t=/out/tools
mkdir -p $t
echo "$(lines /out/vdrive.sg.log)" >$t/log.before
echo "$sg $st" >$t/nodes
sg_inq $sg >$t/inq.before 2>&1
echo $? >>$t/rc
now >$t/time
k=0
while [ $k -lt 20 ]; do
    sg_write_buffer --mode=2 --in=/test/fw3.img --skip=$((k * 31658)) --length=31658 \
        --offset=$((k * 31658)) $sg >>$t/wb 2>&1
    echo "wb $k $?" >>$t/rc
    k=$((k + 1))
done
now >>$t/time
sg_write_buffer --mode=5 $sg >>$t/wb5 2>&1
echo "wb5 $?" >>$t/rc
sleep 3 # the drive reprograms itself: busy-ms=2000
sg_reset --no-esc --device $sg >$t/reset 2>&1
echo "reset $?" >>$t/rc
sg_turs $sg >$t/turs 2>&1
echo "turs $?" >>$t/rc
sg_inq $sg >$t/inq.after 2>&1
echo "inq $?" >>$t/rc
mt -f $st rewind >$t/mt 2>&1
echo "mt $?" >>$t/rc
echo "$(lines /out/vdrive.sg.log)" >$t/log.after

# CHAP on the target of drive C.
c=iscsi:iscsi://127.0.0.1/$IQN-chap
run chap.none $c '' '' --list-drives
setup chap $IQN-chap $INIT quser "$(sed -n 's/^password=//p' /test/chap)"
run chap.open $c '' '' --list-drives
run chap.url iscsi:iscsi://quser%$(sed -n 's/^password=//p' /test/chap)@127.0.0.1/$IQN-chap '' '' --list-drives
run chap.file $c '' '' --list-drives --iscsi-chap-file=/test/chap
run chap.wrong $c '' '' --list-drives --iscsi-chap-file=/test/chap.wrong
setup chap $IQN-chap $INIT quser "$(sed -n 's/^password=//p' /test/chap)" target \
    "$(sed -n 's/^target_password=//p' /test/chap.mutual)"
run chap.mutual $c '' '' --list-drives --iscsi-chap-file=/test/chap.mutual
run chap.badtarget $c '' '' --list-drives --iscsi-chap-file=/test/chap.badtarget
LIBISCSI_CHAP_USERNAME=quser LIBISCSI_CHAP_PASSWORD=$(sed -n 's/^password=//p' /test/chap) \
    LIBISCSI_CHAP_TARGET_USERNAME=target LIBISCSI_CHAP_TARGET_PASSWORD=$(sed -n 's/^target_password=//p' /test/chap.mutual) \
    run chap.env $c '' '' --list-drives

# The servers stop on SIGTERM; then the target comes down.
for x in sg is; do kill -TERM $(cat /tmp/vd-$x.pid); done
for x in sg is; do
    for i in $(seq 50); do kill -0 $(cat /tmp/vd-$x.pid) 2>/dev/null || break; sleep 0.1; done
done
setup teardown
ls -R /sys/kernel/config/target/core >/out/core.after 2>&1
for x in sg is; do cp -r /tmp/vd-$x /out/tapes.$x; done
dmesg >/out/dmesg
archive
GUEST
chmod +x "$payload/test/run.sh"

guest_boot 840 2
g=$work/guest
guest_unpack "$g"
[ -s "$g/notes" ] && fail "the set-up: $(cat "$g/notes")"
# Figures of this run (not checked: they are the guest's speed).  Each
# run's elapsed time in the guest against the same run on the simulated
# bus's virtual clock (its waits); a WRITE BUFFER of 31,658 bytes from post
# to completion in the trace (the drive model takes 32 ms) and with
# sg_write_buffer (a process each, so its start is in it).
echo "figures of the guest (the runs on sg and iSCSI went side by side):"
for r in "${RUNS[@]}"; do
    v=$(tail -1 "$work/sim/$r/transcript" | sed 's/.*"at":\([0-9]*\).*/\1/')
    for x in sg is; do
        awk -v r=$r.$x -v v="$v" 'NR == 1 {a = $1} NR == 2 {printf "  %s: %.1f s, %.1f s on the virtual clock: %.4f\n", r, $1 - a, v / 1000, ($1 - a) * 1000 / v}' "$g/$r.$x/time"
    done
done
for x in sg is; do
    python3 -c '
import json, statistics, sys
posts, d = {}, []
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("command") != 2 or not e.get("cdb", "").startswith("3B02"):
        continue
    k = (e["target"], e["cdb"])
    if e["event"] == "post":
        posts[k] = e["at"]
    elif e["event"] == "complete" and k in posts:
        d.append(e["at"] - posts.pop(k))
if d:
    print("  WRITE BUFFER 31,658 bytes through %s: median %d ms, 90%% below %d ms (%d commands)"
          % (sys.argv[2], statistics.median(d), sorted(d)[int(len(d) * 0.9)], len(d)))
' "$g/S.$x/trace" "$x"
done
[ -f "$g/tools/time" ] && awk 'NR == 1 {a = $1} NR == 2 {printf "  sg_write_buffer 31,658 bytes: %d ms each (20 runs)\n", ($1 - a) * 1000 / 20}' "$g/tools/time"
# QUENDA_KEEP=DIR keeps everything the test made there, to look into.
[ -n "${QUENDA_KEEP:-}" ] && cp -r "$work" "$QUENDA_KEEP"

compare=$here/vdrive_compare.py
rc_is() { [ "$(cat "$1/rc" 2>/dev/null)" = "$2" ] || fail "$1 ended with code $(cat "$1/rc" 2>/dev/null), not $2: $(grep -v '^quenda: -a' "$1/err" 2>/dev/null | head -3)"; }
expect() { grep -qF -- "$2" "$1" || fail "$1 never showed: $2"; }
vanish_ids() { drives_of $1 | grep ',vanish' | cut -d: -f1 | paste -sd,; }

# Every run of the table, on every transport, ended well and as on the
# simulated bus.
for r in "${RUNS[@]}"; do
    rc_is "$work/sim/$r" 0
    for x in sg is; do rc_is "$g/$r.$x" 0; done
    for x in sg is; do
        python3 "$compare" --no-answer="$(vanish_ids $r)" "$work/sim/$r" "$g/$r.$x" | sed 's/^/FAIL: /' |
            grep . && failures=$((failures + 1))
    done
    grep -q '"record":"drive"' "$work/sim/$r/record" || fail "the $r run on the simulated bus has no drive records"
done
# The table covers what it is for: every result of SCSI mode over two
# cycles, and tapes.
for result in '"Good"' '"Changeless"' '"Fail"' '"left out"'; do
    grep -q "\"cycle\":2,.*\"result\":$result\|\"result\":$result" "$g/S.sg/record" || fail "no drive of the SCSI-mode run is $result"
done
grep -q '"cycles":2' "$g/S.sg/record" || fail "the SCSI-mode run did not make two cycles"
# The reprogramming tapes, byte for byte those of the simulated bus.
tapes=0
for t in "$work"/sim/[TA]/run/*.tape; do
    tapes=$((tapes + 1))
    for x in sg is; do
        cmp -s "$t" "$g/tapes.$x/$(basename "$t")" || fail "the tape $(basename "$t") on $x is not the simulated bus's"
    done
done
[ "$tapes" = 6 ] || fail "$tapes reprogramming tapes on the simulated bus, not 6"
# What reached each drive is what the trace posted to it, after the one
# INQUIRY of the run record's drive list (sg) or of the login (iSCSI).
for r in "${RUNS[@]}"; do
    for x in sg is; do
        c=$([ $x = sg ] && echo 1 || echo 2)
        python3 "$compare" --no-answer="$(vanish_ids $r)" --reached "$g/$r.$x/trace" "$g/vdrive.$x.log" \
            "$(cut -d' ' -f$c "$g/$r.$x/log.before")" "$(cut -d' ' -f$c "$g/$r.$x/log.after")" user_0/$x$r 1 |
            sed 's/^/FAIL: /' | grep . && failures=$((failures + 1))
    done
done

# The drive lists: seven tape drives at IDs 0-6, as their INQUIRY says, and
# one INQUIRY reached each.
drive_line() {  # drive_line ID PRODUCT REVISION (and the serial number the drive gave)
    echo "-a1 -id$1 .*\"KESTREL\" \"$2\" \"$3\" serial \"[^\"]*\"\$"
}
for x in sg is; do
    rc_is "$g/list.$x" 0
    [ "$(grep -c . "$g/list.$x/out")" = 8 ] || fail "the $x drive list is not 8 lines: $(cat "$g/list.$x/out")"
    i=0
    for product in KMT-6000 KMT-6000 KMT-6000 KMT-4000 KMT-2000 KMT-6000 KMT-6000; do
        rev=0100
        [ $i = 5 ] && rev=0150
        grep -q -- "$(drive_line $i $product $rev)" "$g/list.$x/out" || fail "the $x drive list has no line for ID $i ($product $rev)"
        i=$((i + 1))
    done
done
expect "$g/list.sg/out" '-a1       host adapter "tcm_loopback", SCSI ID 7'
expect "$g/list.sg/out" '-a1 -id0  host 0 0:0:0:0  /dev/sg0 /dev/nst0  "KESTREL" "KMT-6000" "0100"'
expect "$g/list.is/out" "-a1 -id6  iscsi://127.0.0.1/iqn.2026-12.local.quenda:vdrive-s LUN 6  \"KESTREL\" \"KMT-6000\" \"0100\""
# The rehearsals: nothing but one INQUIRY reached each drive; the scan is
# the real run's, and so is the outcome of every drive without a fault.
for x in sg is; do
    rc_is "$g/rehearse.$x" 0
    n=$(awk -v c=$([ $x = sg ] && echo 1 || echo 2) '{print $c}' "$g/rehearse.$x/log.before")
    m=$(awk -v c=$([ $x = sg ] && echo 1 || echo 2) '{print $c}' "$g/rehearse.$x/log.after")
    sed -n "$((n + 1)),${m}p" "$g/vdrive.$x.log" | grep -v ': 12[0-9A-F]*: ' | grep . &&
        fail "the $x rehearsal sent more than INQUIRY"
    for id in 0 1 2 3 4 5 6; do
        [ "$(sed -n "$((n + 1)),${m}p" "$g/vdrive.$x.log" | grep -c "user_0/${x}S$id: 12")" -ge 1 ] ||
            fail "the $x rehearsal sent no INQUIRY to ID $id"
    done
    expect "$g/rehearse.$x/err" "quenda: a rehearsal on the simulated bus with 7 drives like those"
    grep -o 'ID:[0-6] \.\.\.\.[^|]*' "$g/rehearse.$x/snapshots" | sort -u >"$work/scan.rehearse"
    grep -o 'ID:[0-6] \.\.\.\.[^|]*' "$g/S.$x/snapshots" | sort -u >"$work/scan.real"
    [ -s "$work/scan.real" ] && cmp -s "$work/scan.rehearse" "$work/scan.real" ||
        fail "the $x rehearsal's scan is not the real run's: $(diff "$work/scan.rehearse" "$work/scan.real" | head -4)"
    for id in $plain_S; do
        a=$(grep "\"record\":\"drive\".*\"id\":$id," "$g/rehearse.$x/record" | sed 's/.*"before"/"before"/; s/"phases".*"result"/"result"/')
        b=$(grep "\"record\":\"drive\".*\"id\":$id," "$g/S.$x/record" | sed 's/.*"before"/"before"/; s/"phases".*"result"/"result"/')
        [ -n "$a" ] && [ "$a" = "$b" ] || fail "ID $id: the $x rehearsal gave $a, the run $b"
    done
done

# The standard tools drove drive U to the new revision.
t=$g/tools
[ "$(grep -c . "$t/rc")" = 26 ] || fail "the tools' part did not run through: $(cat "$t/rc")"
grep -v ' 0$' "$t/rc" | grep -v '^0$' | grep -v '^turs ' | grep . && fail "a tool failed: $(grep -v ' 0$' "$t/rc" | head -3)"
expect "$t/inq.before" "Product revision level: 0100"
expect "$t/inq.before" "Peripheral device type: tape"
expect "$t/inq.after" "Product revision level: 0200"
grep -qi "unit attention" "$t/turs" || fail "no unit attention after the device reset: $(cat "$t/turs")"
n=$(cat "$t/log.before")
m=$(cat "$t/log.after")
sed -n "$((n + 1)),${m}p" "$g/vdrive.sg.log" | sed -n 's/^quenda-vdrive: user_0\/sgU0: \(logical unit reset\|[0-9A-F][0-9A-F]*\).*/\1/p' >"$work/tools.got"
{
    echo 120000002400
    k=0
    while [ $k -lt 20 ]; do printf '3B02%08X007BAA00\n' $((k * 31658)); k=$((k + 1)); done
    echo 3B050000000000000000
    echo "logical unit reset"
} >"$work/tools.want"
grep -v '^12' "$work/tools.got" | head -n 22 >"$work/tools.head"
grep -v '^12' "$work/tools.want" | cmp -s - "$work/tools.head" ||
    fail "the tools' commands at the drive: $(diff <(grep -v '^12' "$work/tools.want") "$work/tools.head" | head -5)"
grep -q '^01' "$work/tools.got" || fail "mt rewind sent no REWIND: $(tail -4 "$work/tools.got")"

# CHAP: open, refused without credentials, one-way through the URL, the
# file and the environment, a wrong password, mutual, and a target that
# cannot prove itself.
chap_url="iscsi://127.0.0.1/iqn.2026-12.local.quenda:vdrive-chap"
for c in none url file mutual env; do
    rc_is "$g/chap.$c" 0
    grep -q -- '-a1 -id0 .*"KESTREL" "KMT-6000" "0100"' "$g/chap.$c/out" || fail "chap.$c: no drive: $(cat "$g/chap.$c/err")"
done
expect "$g/chap.open/err" "authentication failed (the target asks for CHAP, and no CHAP user name and password were given)"
expect "$g/chap.wrong/err" "authentication failed (the target refused the CHAP user name \"quser\" or its password)"
expect "$g/chap.badtarget/err" "authentication failed (the target did not prove itself with the target user name and password of mutual CHAP)"
for c in open wrong badtarget; do
    grep -q -- '-id0' "$g/chap.$c/out" && fail "chap.$c listed the drive"
done
grep -rlF -e "$SECRET" -e "$TSECRET" "$g"/*/out "$g"/*/err "$g"/*/record "$g"/*/snapshots 2>/dev/null | grep . &&
    fail "a CHAP secret is in what the program wrote"

# The target came down again, and the servers stopped on SIGTERM.
[ -z "$(grep -v '^/sys\|^$\|^alua\|^lu_gps\|^default_lu_gp\|^lu_gp_id\|^members\|:$' "$g/core.after")" ] ||
    fail "backstores are left: $(head -5 "$g/core.after")"
for x in sg is; do expect "$g/vdrive.$x.log" "quenda-vdrive: Terminated: stopped"; done

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo PASS
