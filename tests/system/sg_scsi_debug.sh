#!/bin/bash
# SPDX-License-Identifier: MIT
# The SCSI generic transport against the kernel's scsi_debug, in a qemu guest
# (tools/vm).  The guest starts with a disk (type 0) on host 0; later a second
# host with a sequential-access device (type 1) at 1:0:0:0 is added, so that
# the tape drive is host adapter 1, SCSI ID 0, and the disk is left out.  The
# whole program drives /dev/sg1 headless, with a key script.  In this kernel
# scsi_debug still handles commands as a disk: WRITE BUFFER modes 2 and 5
# succeed, the vendor command is rejected with ILLEGAL REQUEST, and a device
# reset leaves a unit attention.  What reached each device is read from its
# sysfs iorequest_cnt around every run.
#   notape:     only the disk: one stderr line says there is no tape drive,
#               and the disk gets no command
#   list:       --list-drives shows the tape drive as -a1 -id0 and the disk
#               as left out; one INQUIRY reaches the tape, none the disk
#   -s -e3 -d6: the scan line, 20 good WRITE BUFFERs, all to the tape drive,
#               the mode 5 reprogram start " good", the countdown, the
#               reset, " Changeless"; the disk gets no command
#               (the image is chmod 444: its mode, times and bytes stay)
#   -s -e1 -d2: the vendor reprogram command fails with 05-20:00-00
#   short, empty, Esc: a 40,000-byte image and an empty one are refused at
#               the image check, Esc at the confirmation is No: the tape
#               drive gets the scan's INQUIRY and TEST UNIT READY alone
#   record:     --transcript naming the image: code 2, no device gets a
#               command, the image stays as it was
#   not root:   /dev/sg1 cannot be opened, said once, and ID 0 is empty
#   rehearse:   with scsi_debug answering as a KMT-6000, --rehearse sends one
#               INQUIRY and nothing else; its scan, confirmation, commands
#               and report are those of the real run that follows, up to
#               what the real device does with the firmware
#   interrupt:  with commands left unanswered or answered 10 s late, SIGINT
#               or SIGTERM ends --list-drives in its INQUIRY, a run in its
#               discovery and a run in a command on a worker within a second
#   no sg, no host: after rmmod sg, then of every SCSI module, the line on
#               standard error says which and what to do
# The guest image is built once into the build directory and reused.
set -u

GUEST_TEST=sg_scsi_debug
. "$(dirname "$0")/guest.bash"
fail() { guest_die "$@"; }

guest_begin
"$QUENDA_MKIMAGE" --family 3 --revision 0200 --output "$payload/test/fw3.img" >/dev/null || fail "mkimage"
"$QUENDA_MKIMAGE" --family 1 --revision 0200 --output "$payload/test/fw1.img" >/dev/null || fail "mkimage"
echo "ptype=0" >"$payload/test/scsi_debug.args"
guest_users "tester:x:1000:1000::/tmp:/bin/sh"
cat >"$payload/test/run.sh" <<'GUEST'
#!/bin/sh
# In the guest: each run's screen text, trace and standard error between
# markers on the console, and every device's command count around it.
waitfor() { for i in $(seq 100); do [ -e "$1" ] && return; sleep 0.1; done; }
waitfor /sys/class/scsi_generic/sg0
flat='{ if (match($0, /"text":"([^"\\]|\\.)*"/)) printf "%s", substr($0, RSTART + 8, RLENGTH - 9);
        else if ($0 ~ /"eol":true/ || $0 ~ /"clear":true/) printf "\n" }'
counts() {  # "=== COUNT name disk tape": the devices' iorequest_cnt
    disk=$(cat /sys/bus/scsi/devices/0:0:0:0/iorequest_cnt 2>/dev/null || echo 0)
    tape=$(cat /sys/bus/scsi/devices/1:0:0:0/iorequest_cnt 2>/dev/null || echo 0)
    echo "=== COUNT $1 $((disk)) $((tape))"
}
section() {
    echo "=== BEGIN $1"
    cat "$2" 2>/dev/null
    echo
    echo "=== END $1"
}
run() {
    name=$1
    shift
    rm -f /tmp/transcript /tmp/trace
    counts $name.before
    timeout 300 "$@" --screen=none --speaker=off --aspi=sg --transcript=/tmp/transcript \
        --trace=/tmp/trace $EXTRA ${KEYS:+"$KEYS"} -- $ARGS >/tmp/out 2>/tmp/err
    echo "=== RC $name $?"
    counts $name.after
    awk "$flat" /tmp/transcript >/tmp/screen 2>/dev/null
    section $name.screen /tmp/screen
    section $name.trace /tmp/trace
    section $name.out /tmp/out
    section $name.err /tmp/err
}
cd /test
EXTRA= KEYS='--keys=n\r' ARGS='-s -e3 -d6 -ffw3.img' run notape ./quenda

# A second host, with a tape drive.
driver=/sys/bus/pseudo/drivers/scsi_debug
printf 1 >$driver/ptype
printf 1 >$driver/add_host
waitfor /sys/class/scsi_generic/sg1
waitfor /dev/nst0
EXTRA=--list-drives KEYS= ARGS= run list ./quenda
# The family 3 image is read-only, its times set back.
state() { echo "=== STATE $1 $(stat -c '%a %u:%g %s %Y %Z' "$2") $(md5sum <"$2" | cut -d' ' -f1)"; }
chmod 444 fw3.img
touch -d '2026-01-02 03:04:05' fw3.img
sleep 1
state family3.before fw3.img
EXTRA= KEYS='--keys=\r99' ARGS='-s -e3 -d6 -ffw3.img' run family3 ./quenda
state family3.after fw3.img
EXTRA= KEYS='--keys=\r99' ARGS='-s -e1 -d2 -ffw1.img' run family1 ./quenda
# Stopped before any WRITE BUFFER: a short image, an empty one, Esc at the
# confirmation; a transcript that is the image, before any command.
head -c 40000 fw3.img >short.img
: >empty.img
EXTRA= KEYS='--keys=\r99' ARGS='-s -e3 -d6 -fshort.img' run short ./quenda
EXTRA= KEYS='--keys=\r99' ARGS='-s -e3 -d6 -fempty.img' run empty ./quenda
EXTRA= KEYS='--keys=\e' ARGS='-s -e3 -d6 -ffw3.img' run esc ./quenda
cp fw1.img record.img
state record.before record.img
EXTRA=--transcript=/test/record.img KEYS='--keys=\r99' ARGS='-s -e1 -d2 -frecord.img' run record ./quenda
state record.after record.img
[ -e /tmp/trace ] && echo "=== OPENED record /tmp/trace"
chmod 755 /test
chmod 1777 /tmp
EXTRA= KEYS='--keys=n\r' ARGS='-s -e3 -d6 -ffw3.img' run tester su -s /bin/sh tester -c /test/quenda\ \"\$@\" --

# The tape drive answers as a KMT-6000 now (the kernel's sysfs copy of its
# INQUIRY data stays as it was).  Whole fields: scsi_debug keeps what a
# shorter value does not cover.
parameters=/sys/module/scsi_debug/parameters
printf 'KESTREL ' >$parameters/inq_vendor
printf 'KMT-6000        ' >$parameters/inq_product
printf 0100 >$parameters/inq_rev
EXTRA=--rehearse KEYS='--keys=\r99' ARGS='-s -e3 -d6 -ffw3.img' run rehearse ./quenda
EXTRA= KEYS='--keys=\r99' ARGS='-s -e3 -d6 -ffw3.img' run kmt6000 ./quenda

# Interrupted while a command waits in the kernel: the tape drive leaves
# its commands unanswered (every_nth=1 with opts=4: until the command's
# time-out, a minute for INQUIRY), or answers them late (delay=2500 jiffies,
# 10 s at 250 Hz; scsi_debug answers INQUIRY at once whatever the delay),
# and the signal comes a second after the command reached it.  The program
# must end within a second of it; the command is left to the kernel, which
# ends it (its device_busy back at 0) before the next run.
tape=/sys/bus/scsi/devices/1:0:0:0
cs() { awk '{printf "%d", $1 * 100}' /proc/uptime; }
issued() { echo $(($(cat $tape/iorequest_cnt))); }
settle() {
    for i in $(seq 900); do
        [ "$(cat $tape/device_busy)" = 0 ] && break
        sleep 0.1
    done
}
default_delay=$(cat $driver/delay)
default_opts=$(cat $driver/opts)
unanswered() { printf 4 >$driver/opts && printf 1 >$driver/every_nth; }
answered() { printf 0 >$driver/every_nth; printf $default_opts >$driver/opts; }
# interrupt NAME SIGNAL: the program was started in the background ($PID);
# once a command reached the drive after $SINCE and a second has passed,
# the signal; then how long the program took to end, in hundredths of a
# second.
interrupt() {
    for i in $(seq 600); do
        [ "$(issued)" -gt "$SINCE" ] && break
        sleep 0.05
    done
    sleep 1
    alive=no
    kill -0 $PID 2>/dev/null && alive=yes
    start=$(cs)
    kill -$2 $PID
    wait $PID
    rc=$?
    end=$(cs)
    echo "=== INTERRUPT $1 alive=$alive rc=$rc took=$((end - start))"
    section $1.out /tmp/out
    section $1.err /tmp/err
    section $1.record /tmp/record
    answered
    settle
    printf $default_delay >$driver/delay
    echo "=== SETTLED $1 $(cat $tape/device_busy)"
}
cp fw3.img int.img
chmod 644 int.img
# --list-drives in its INQUIRY.
rm -f /tmp/record
SINCE=$(issued)
unanswered
./quenda --aspi=sg --list-drives >/tmp/out 2>/tmp/err &
PID=$!
interrupt list.int INT
# A run in its discovery (the record's drive list), ended by SIGTERM.
rm -f /tmp/record
SINCE=$(issued)
unanswered
./quenda --screen=none --speaker=off --aspi=sg --record=/tmp/record --keys='\r99' -- -s -e3 -d6 -fint.img \
    >/tmp/out 2>/tmp/err &
PID=$!
interrupt discovery.term TERM
# A run after the confirmation, its command on a worker: the keys come
# through a FIFO, and the delay starts once the confirmation is on the
# screen.
rm -f /tmp/transcript /tmp/record /tmp/trace /tmp/keys
mkfifo /tmp/keys
exec 3<>/tmp/keys
./quenda --screen=none --speaker=off --aspi=sg --record=/tmp/record --transcript=/tmp/transcript \
    --trace=/tmp/trace -- -s -e3 -d6 -fint.img <&3 >/tmp/out 2>/tmp/err &
PID=$!
for i in $(seq 600); do
    grep -q 'Continue' /tmp/transcript 2>/dev/null && break
    sleep 0.05
done
settle
printf 2500 >$driver/delay
SINCE=$(issued)
printf '\r' >&3
interrupt worker.int INT
exec 3>&-
section worker.int.trace /tmp/trace

# Without the SCSI generic driver, then without any SCSI host.
rmmod sg
EXTRA= KEYS='--keys=n\r' ARGS='-s -e3 -d6 -ffw3.img' run nosg ./quenda
EXTRA=--list-drives KEYS= ARGS= run nosglist ./quenda
rmmod st
rmmod sd_mod
rmmod scsi_debug
EXTRA= KEYS='--keys=n\r' ARGS='-s -e3 -d6 -ffw3.img' run nohost ./quenda
GUEST
chmod +x "$payload/test/run.sh"

guest_boot 800

section() {
    tr -d '\r' <"$log" | awk -v name="$1" '$0 == "=== END " name {f = 0} f {print} $0 == "=== BEGIN " name {f = 1}'
}
rc_of() {
    tr -d '\r' <"$log" | awk -v name="$1" '$1 == "===" && $2 == "RC" && $3 == name {print $4}'
}
expect() {  # expect SECTION TEXT (a summary line's serial number left out)
    section "$1" | sed -E 's/^(quenda: -a[0-9]+ ID [0-9]+) serial [^ ]+ /\1 /' | grep -qF -- "$2" ||
        fail "$1 never showed: $2"
}
count_completions() {  # count_completions SECTION CDB-PREFIX STATUS
    section "$1" | grep '"event":"complete"' | grep -i "\"cdb\":\"$2" | grep -c "\"status\":$3,"
}
commands_to() {  # commands_to RUN DISK|TAPE: what reached the device during the run
    local column=4
    [ "$2" = tape ] && column=5
    local before after
    before=$(tr -d '\r' <"$log" | awk -v n="$1.before" -v c=$column '$2 == "COUNT" && $3 == n {print $c}')
    after=$(tr -d '\r' <"$log" | awk -v n="$1.after" -v c=$column '$2 == "COUNT" && $3 == n {print $c}')
    [ -n "$before" ] && [ -n "$after" ] || fail "no command counts around the $1 run"
    echo $((after - before))
}
own_err() {  # own_err RUN: its standard error without the drives' summary at the end
    section "$1.err" | grep . | grep -v -E '^quenda: (-a[0-9]+ ID [0-9]+ |cycle [0-9]+:|declined at the confirmation: nothing was sent to any drive$)'
}
posts() {  # posts SECTION: the posted SCSI requests, as adapter target cdb
    section "$1" | grep '"event":"post","command":2,' |
        sed 's/.*"adapter":\([0-9]*\),"target":\([0-9]*\),"lun":[0-9]*,"cdb":"\([0-9A-Fa-f]*\)".*/\1 \2 \3/'
}

# Only a disk: the program finds nothing, the line says why, the disk is
# never touched.
[ "$(rc_of notape)" = 0 ] || fail "the run without a tape drive ended with code $(rc_of notape)"
expect notape.err "quenda: 1 SCSI host, but no tape drive among the 1 device on it"
expect notape.err "quenda: declined at the confirmation: nothing was sent to any drive"
[ "$(own_err notape | wc -l)" = 1 ] || fail "not one line on standard error: $(own_err notape)"
[ "$(commands_to notape disk)" = 0 ] || fail "the disk got $(commands_to notape disk) commands"
if section notape.screen | grep -q "^ID:"; then fail "the run without a tape drive found one"; fi

# The drive list: the tape drive is -a1 ID 0, the disk is left out.
[ "$(rc_of list)" = 0 ] || fail "--list-drives ended with code $(rc_of list)"
expect list.out '-a1       host adapter "scsi_debug", SCSI ID 7'
expect list.out '-a1 -id0  host 1 1:0:0:0  /dev/sg1 /dev/nst0  "Linux" "scsi_debug" "0191"'
expect list.out 'left out  host 0 0:0:0:0  /dev/sg0  "Linux" "scsi_debug" "0191": type 0, disk: not a tape drive'
[ "$(section list.out | grep -c .)" = 3 ] || fail "the list is not 3 lines: $(section list.out)"
[ -z "$(section list.err)" ] || fail "--list-drives wrote to standard error: $(section list.err)"
[ -z "$(section list.screen)" ] || fail "--list-drives started the program"
[ "$(commands_to list disk)" = 0 ] || fail "--list-drives sent $(commands_to list disk) commands to the disk"
[ "$(commands_to list tape)" = 1 ] || fail "--list-drives sent $(commands_to list tape) commands to the tape drive, not one INQUIRY"

# SCSI mode, family 3: everything succeeds and the identity stays.
[ "$(rc_of family3)" = 0 ] || fail "the family 3 run ended with code $(rc_of family3)"
expect family3.screen "ID:0 "
expect family3.screen "Linux...scsi_debug......0191"
writes=$(count_completions family3.trace 3b02 1)
[ "$writes" = 20 ] || fail "$writes good WRITE BUFFER mode 2 commands, not 20"
[ "$(count_completions family3.trace 3b02 4)" = 0 ] || fail "a WRITE BUFFER mode 2 failed"
[ "$(count_completions family3.trace 3b05 1)" = 1 ] || fail "no good WRITE BUFFER mode 5"
expect family3.screen "ID:0 Reprogram start good"
expect family3.screen " Wait ... 1"
expect family3.screen "Send Bus_device_reset to All device !"
section family3.trace | grep '"event":"complete","command":4,' | grep '"target":0,' | grep -q '"status":1,' ||
    fail "the device reset of ID 0 did not complete well"
# The reset reached the device: its next TEST UNIT READY meets the unit
# attention 06-29:00 that a reset leaves.
section family3.trace | awk '
    /"event":"complete","command":4,/ && /"target":0,/ {reset = 1}
    reset && /"event":"complete","command":2,/ && /"target":0,/ && /"cdb":"000000000000"/ {
        if ($0 ~ /"status":4,/ && $0 ~ /"sense":"700006000000000A0000000029/) found = 1
        exit
    }
    END {exit !found}' || fail "no unit attention after the device reset"
expect family3.screen " ID:0 Linux scsi_debug 0191 -> Linux scsi_debug 0191 Changeless"
[ -z "$(own_err family3)" ] || fail "the family 3 run wrote to standard error: $(own_err family3)"
expect family3.err "quenda: -a1 ID 0 Linux scsi_debug 0191 -> Linux scsi_debug 0191: Changeless"
# Every WRITE BUFFER went to -a1 ID 0, the other IDs have no device, and
# only the tape drive got commands.
[ "$(posts family3.trace | grep -ci ' 3b')" = 21 ] || fail "not 21 WRITE BUFFER requests: $(posts family3.trace | grep -ci ' 3b')"
[ -z "$(posts family3.trace | grep -i ' 3b' | grep -v '^0 0 ')" ] ||
    fail "WRITE BUFFER to other places: $(posts family3.trace | grep -i ' 3b' | grep -v '^0 0 ' | head -3)"
[ -z "$(section family3.trace | grep '"event":"complete","command":2,' | grep -v '"target":0,' | grep -v '"status":130,')" ] ||
    fail "an ID other than 0 has a device"
[ "$(commands_to family3 disk)" = 0 ] || fail "the disk got $(commands_to family3 disk) commands during the family 3 run"
[ "$(commands_to family3 tape)" -ge "$(posts family3.trace | grep -c '^0 0 ')" ] ||
    fail "the tape drive got $(commands_to family3 tape) commands, fewer than the $(posts family3.trace | grep -c '^0 0 ') posted to it"

# SCSI mode, family 1: the vendor reprogram command is refused.
[ "$(rc_of family1)" = 0 ] || fail "the family 1 run ended with code $(rc_of family1)"
writes=$(count_completions family1.trace 3b02 1)
[ "$writes" = 12 ] || fail "$writes good WRITE BUFFER mode 2 commands, not 12"
[ "$(count_completions family1.trace e0 4)" -ge 1 ] || fail "the vendor command did not fail"
expect family1.screen "ID:0 Reprogram start fail 05-20:00-00"

# The read-only image went through the whole run as it was.
state_of() { tr -d '\r' <"$log" | awk -v n="$1" '$2 == "STATE" && $3 == n {$1 = $2 = $3 = ""; sub(/^ +/, ""); print}'; }
[[ "$(state_of family3.before)" =~ ^444\ [0-9]+:[0-9]+\ 633160\ [0-9]+\ [0-9]+\ [0-9a-f]{32}$ ]] ||
    fail "not the state of a read-only image before the family 3 run: $(state_of family3.before)"
[ "$(state_of family3.before)" = "$(state_of family3.after)" ] ||
    fail "the read-only image changed: $(state_of family3.before) -> $(state_of family3.after)"

# Refused at the image check, or answered No: the tape drive got what the
# trace posted to it, the scan's INQUIRY and TEST UNIT READY, and as many
# commands each time; the disk got nothing.
scan=
for name in short empty esc; do
    [ "$(rc_of $name)" = 0 ] || fail "the $name run ended with code $(rc_of $name)"
    [ -n "$(posts $name.trace | grep '^0 0 ')" ] || fail "the $name run posted nothing to ID 0"
    [ -z "$(posts $name.trace | grep -v -i -e ' 12[0-9A-F]*$' -e ' 00[0-9A-F]*$')" ] ||
        fail "the $name run posted more than INQUIRY and TEST UNIT READY: $(posts $name.trace | grep -v -i -e ' 12[0-9A-F]*$' -e ' 00[0-9A-F]*$' | head -3)"
    [ "$(commands_to $name tape)" = "$(posts $name.trace | grep -c '^0 0 ')" ] ||
        fail "the tape drive got $(commands_to $name tape) commands in the $name run, the trace posted $(posts $name.trace | grep -c '^0 0 ')"
    [ -z "$scan" ] || [ "$(commands_to $name tape)" = "$scan" ] ||
        fail "the tape drive got $(commands_to $name tape) commands in the $name run, $scan in the one before"
    scan=$(commands_to $name tape)
    [ "$(commands_to $name disk)" = 0 ] || fail "the disk got $(commands_to $name disk) commands in the $name run"
    [ -z "$(own_err $name)" ] || fail "the $name run wrote to standard error: $(own_err $name)"
done
expect short.screen "Loading... [short.img] too short"
expect short.screen "File size:40000, Expected:633160"
expect empty.screen "Loading... [empty.img] too short"
expect empty.screen "File size:0, Expected:633160"
expect esc.screen "Continue ? (Y/N):N"
if section esc.screen | grep -qF "Loading"; then fail "Esc at the confirmation loaded the image"; fi

# A transcript that is the image: refused with code 2 before any device got
# a command or any record was opened, the image as it was.
[ "$(rc_of record)" = 2 ] || fail "the record run ended with code $(rc_of record), not 2"
[ "$(section record.err | grep .)" = "quenda: --transcript=/test/record.img is the firmware image -frecord.img; give the record a file of its own" ] ||
    fail "the record run's standard error: $(section record.err)"
[ "$(commands_to record tape)" = 0 ] || fail "the record run sent $(commands_to record tape) commands to the tape drive"
[ "$(commands_to record disk)" = 0 ] || fail "the record run sent $(commands_to record disk) commands to the disk"
if tr -d '\r' <"$log" | grep -q "^=== OPENED record"; then fail "the record run opened its trace"; fi
[[ "$(state_of record.before)" =~ ^644\ [0-9]+:[0-9]+\ 379896\ [0-9]+\ [0-9]+\ [0-9a-f]{32}$ ]] ||
    fail "not the state of the image before the record run: $(state_of record.before)"
[ "$(state_of record.before)" = "$(state_of record.after)" ] ||
    fail "the image changed: $(state_of record.before) -> $(state_of record.after)"

# Without the right to open /dev/sg1: told once on standard error, no drive.
[ "$(rc_of tester)" = 0 ] || fail "the unprivileged run ended with code $(rc_of tester)"
expect tester.err "/dev/sg1 cannot be opened: it needs read and write permission"
expect tester.err "SCSI ID 0 of host adapter 1 is left out"
[ "$(own_err tester | wc -l)" = 1 ] || fail "not one line on standard error: $(own_err tester)"
if section tester.screen | grep -qF "Linux...scsi_debug"; then fail "the unprivileged run found the device"; fi

# The rehearsal: one INQUIRY reached the tape drive, nothing the disk.
[ "$(rc_of rehearse)" = 0 ] || fail "the rehearsal ended with code $(rc_of rehearse)"
[ "$(commands_to rehearse tape)" = 1 ] || fail "the rehearsal sent $(commands_to rehearse tape) commands to the tape drive, not one INQUIRY"
[ "$(commands_to rehearse disk)" = 0 ] || fail "the rehearsal sent $(commands_to rehearse disk) commands to the disk"
expect rehearse.err "quenda: a rehearsal on the simulated bus with 1 drive like those of SCSI generic; nothing but INQUIRY was sent to the real ones"
[ "$(own_err rehearse | wc -l)" = 1 ] || fail "not one line on standard error: $(own_err rehearse)"
# It is the real run's: the same scan line and confirmation, the same
# requests to the same place up to the reprogram, the same drive in the
# report.  Then the stand-in takes the firmware as a KMT-6000 does, where
# scsi_debug keeps its identity.
[ "$(rc_of kmt6000)" = 0 ] || fail "the KMT-6000 run ended with code $(rc_of kmt6000)"
# The screens' lines that tell of the adapter and the drive up to the
# reprogram (the progress lines interleave as the devices' speeds have it).
expect kmt6000.screen "KESTREL.KMT-6000........0100"
about_drive() {
    section "$1" | grep -e '^Number:1 ' -e '^ID:0 \.\.\.\.' -e 'Reprogram start' | awk '{print} /Reprogram start/ {exit}'
}
[ "$(about_drive rehearse.screen)" = "$(about_drive kmt6000.screen)" ] ||
    fail "the rehearsal's screens differ from the run's: $(diff <(about_drive rehearse.screen) <(about_drive kmt6000.screen) | head -5)"
expect rehearse.screen "Number:1 ID:7 QUENDA.ASPI/LNX. scsi_debug......"
until_reprogram() { posts "$1" | awk '{print} $3 ~ /^3[bB]05/ {exit}'; }
[ "$(until_reprogram rehearse.trace | grep -ci ' 3b05')" = 1 ] || fail "the rehearsal never sent WRITE BUFFER mode 5"
[ "$(until_reprogram rehearse.trace)" = "$(until_reprogram kmt6000.trace)" ] ||
    fail "the rehearsal's requests differ from the run's: $(diff <(until_reprogram rehearse.trace) <(until_reprogram kmt6000.trace) | head -5)"
expect kmt6000.screen " ID:0 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0100 Changeless"
expect rehearse.screen " ID:0 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0200 Good"
expect kmt6000.err "quenda: -a1 ID 0 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0100: Changeless"
expect rehearse.err "quenda: -a1 ID 0 KESTRE KMT-6000 0100 -> KESTRE KMT-6000 0200: Good"

# Interrupted while a command waits in the kernel: each one ended within a
# second of the signal (INTERRUPT_LIMIT_CS hundredths to allow a slower
# guest), with its signal's code, the record's end line saying the signal,
# whole, and nothing on standard error but the record's name and the
# summary; the command left behind ended in the kernel before the next run.
LIMIT=${INTERRUPT_LIMIT_CS:-100}
interrupted() {  # interrupted NAME CODE SIGNAL
    local line
    line=$(tr -d '\r' <"$log" | grep "^=== INTERRUPT $1 ")
    [ -n "$line" ] || fail "the $1 interruption did not run"
    echo "$line"
    [[ "$line" == *" alive=yes "* ]] || fail "$1: the program had ended before the signal: $line"
    [[ "$line" =~ took=([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -le "$LIMIT" ] ||
        fail "$1: the program took longer than $LIMIT hundredths of a second to end: $line"
    [[ "$line" == *" rc=$2 "* ]] || fail "$1: not exit code $2: $line; $(section $1.err)"
    tr -d '\r' <"$log" | grep -q "^=== SETTLED $1 0$" || fail "$1: the command left in the kernel never ended"
    [ "$3" = none ] && return
    section $1.record | grep . | tail -n 1 | grep -q "^{\"record\":\"end\".*\"how\":\"signal\",\"signal\":\"$3\"" ||
        fail "$1: the record's last line is not its end by $3: $(section $1.record | grep . | tail -n 1)"
    section $1.record | grep . | python3 -c 'import json, sys; [json.loads(line) for line in sys.stdin]' ||
        fail "$1: a line of the record is not whole: $(section $1.record)"
    [ -z "$(section $1.err | grep . | grep -v -e '^quenda: run record: /tmp/record$' -e '^quenda: cycle [0-9]*: ')" ] ||
        fail "$1: standard error: $(section $1.err)"
}
interrupted list.int 255 none
[ -z "$(section list.int.out)" ] || fail "the interrupted --list-drives listed: $(section list.int.out)"
[ -z "$(section list.int.err)" ] || fail "the interrupted --list-drives wrote to standard error: $(section list.int.err)"
interrupted discovery.term 143 SIGTERM
interrupted worker.int 255 SIGINT
# Its scan had not ended: that is not told as a scan that found no drive.
section worker.int.err | grep -q 'no drive found' && fail "the interrupted run told of no drive found: $(section worker.int.err)"
# The command that waited had been posted and never completed.
posted=$(section worker.int.trace | grep -c '"event":"post","command":2,')
completed=$(section worker.int.trace | grep -c '"event":"complete","command":2,')
[ "$posted" = $((completed + 1)) ] ||
    fail "the interrupted run posted $posted commands, $completed of them completed: not one left waiting"

# No SCSI generic driver: the line says to load it; the list still shows
# the devices, each left out, and the tape drive for want of its node.
[ "$(rc_of nosg)" = 0 ] || fail "the run without sg ended with code $(rc_of nosg)"
expect nosg.err "quenda: the SCSI generic driver is not loaded"
expect nosg.err '"modprobe sg"'
[ "$(own_err nosg | wc -l)" = 1 ] || fail "not one line on standard error: $(own_err nosg)"
[ "$(rc_of nosglist)" = 3 ] || fail "--list-drives without sg ended with code $(rc_of nosglist), not 3 (not reached)"
expect nosglist.out 'left out  host 0 0:0:0:0  "Linux" "scsi_debug" "0191": type 0, disk: not a tape drive'
expect nosglist.out 'left out  host 1 1:0:0:0  /dev/nst0  "Linux" "scsi_debug" "0191": no SCSI generic node: load the sg module (modprobe sg)'
[ "$(section nosglist.out | grep -c .)" = 2 ] || fail "the list without sg is not 2 lines: $(section nosglist.out)"
expect nosglist.err "quenda: the SCSI generic driver is not loaded"
# No SCSI host at all.
[ "$(rc_of nohost)" = 0 ] || fail "the run without SCSI hosts ended with code $(rc_of nohost)"
expect nohost.err "quenda: this machine has no SCSI host"
[ "$(own_err nohost | wc -l)" = 1 ] || fail "not one line on standard error: $(own_err nohost)"
echo PASS
