#!/bin/bash
# SPDX-License-Identifier: MIT
# The Ansible role of contrib/ansible, as a site runs it: rollout.yml over
# five inventory hosts on the simulated bus, in batches of two.  Each host
# is a network namespace of its own with its own sshd, reached over SSH on
# veth addresses that exist only on this machine (without root, ip netns or
# sshd, or with QUENDA_ANSIBLE_CONNECTION=local: the same hosts over the
# local connection).  Host h3 has a drive that
# never answers after reprogramming: h3 fails, h4 in the same batch still
# finishes, and the rollout stops before h5, which is never touched.  The
# records on the controller are the hosts' own, and the fleet report (its
# Markdown and its HTML) has one row per drive line of them.  A second
# rollout asks for more drives than h1 presents: h1 fails on its drive list
# before anything is sent, and the report says so; a third gives h1 an iSCSI
# URL with a password, which is refused without showing it.
set -u

SRC=${QUENDA_SOURCE_DIR:?QUENDA_SOURCE_DIR must name the source tree}
BIN=${QUENDA_BINARY:?QUENDA_BINARY must name the built program}
MKIMAGE=${QUENDA_MKIMAGE:?QUENDA_MKIMAGE must name the built image tool}
for tool in ansible-playbook jq python3; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "FAIL: $tool is not installed (scripts/setup.sh test installs ansible-core, jq, python3)"; exit 1; }
done

# The role runs the program unattended and reads its drive list as JSON.
if ! "$BIN" --help | grep -q -- '--yes' || ! "$BIN" --help | grep -q -- '--list-drives\[=json\]'; then
    echo "SKIP: this quenda has no --yes or no --list-drives=json, which the role needs"
    exit 77
fi

. "$(dirname "${BASH_SOURCE[0]}")/checks.bash"

HOSTS=(h1 h2 h3 h4 h5)
NETNS=()
SSHD_PIDS=()
cleanup() {
    local pid ns
    for pid in "${SSHD_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${SSHD_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    for ns in "${NETNS[@]}"; do ip netns delete "$ns" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT

# --- the hosts: network namespaces with sshd, or the local connection --------
# QUENDA_ANSIBLE_CONNECTION=local takes the local connection anyway.
mode=local
if [ "${QUENDA_ANSIBLE_CONNECTION:-}" != local ] && [ "$(id -u)" = 0 ] && [ -x /usr/sbin/sshd ] && command -v ssh-keygen >/dev/null &&
        ip netns add "qf$$-probe" 2>/dev/null; then
    ip netns delete "qf$$-probe"
    mode=ssh
fi

# A /24 of 10.213.X.0 that this machine does not use yet, for /30 links.
pick_subnet() {
    local x
    for x in $(shuf -i 1-250 -n 20); do
        ip -4 addr show | grep -q " 10\.213\.$x\." && continue
        [ -n "$(ip -4 route show 10.213.$x.0/24 2>/dev/null)" ] && continue
        echo "$x"
        return 0
    done
    return 1
}

start_ssh_hosts() {
    local x n ns host peer addr i
    x=$(pick_subnet) || { echo "no free 10.213.X.0/24 for the test's links"; return 1; }
    mkdir -p "$WORK/ssh" /run/sshd
    ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/host_key" || return 1
    ssh-keygen -q -t ed25519 -N '' -f "$WORK/ssh/client_key" || return 1
    cp "$WORK/ssh/client_key.pub" "$WORK/ssh/authorized_keys"
    n=0
    for host in "${HOSTS[@]}"; do
        n=$((n + 1))
        ns="qf$$-$host"
        ip netns add "$ns" || return 1
        NETNS+=("$ns")
        peer="qf$$n$n"
        ip link add "qf$$h$n" type veth peer name "$peer" || return 1
        ip link set "$peer" netns "$ns" || return 1
        ip addr add "10.213.$x.$((n * 4 + 1))/30" dev "qf$$h$n" || return 1
        ip link set "qf$$h$n" up || return 1
        addr="10.213.$x.$((n * 4 + 2))"
        ip -n "$ns" addr add "$addr/30" dev "$peer" || return 1
        ip -n "$ns" link set "$peer" up || return 1
        ip -n "$ns" link set lo up || return 1
        cat >"$WORK/ssh/sshd_$host" <<EOF
ListenAddress $addr
HostKey $WORK/ssh/host_key
PidFile none
AuthorizedKeysFile $WORK/ssh/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
Subsystem sftp internal-sftp
LogLevel ERROR
EOF
        ip netns exec "$ns" /usr/sbin/sshd -D -e -f "$WORK/ssh/sshd_$host" 2>>"$WORK/ssh/sshd.log" &
        SSHD_PIDS+=($!)
        echo "$host ansible_host=$addr" >>"$WORK/ssh/addresses"
    done
    # Each sshd answers before the playbook starts.
    for host in "${HOSTS[@]}"; do
        addr=$(awk -v h="$host" '$1 == h { sub("ansible_host=", "", $2); print $2 }' "$WORK/ssh/addresses")
        for i in $(seq 50); do
            ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=2 \
                -i "$WORK/ssh/client_key" "root@$addr" true 2>/dev/null && break
            sleep 0.2
        done
        [ "$i" -lt 50 ] || { echo "sshd of $host does not answer: $(tail -3 "$WORK/ssh/sshd.log")"; return 1; }
    done
}

if [ "$mode" = ssh ] && ! start_ssh_hosts >"$WORK/ssh-setup.log" 2>&1; then
    fail "the SSH hosts could not be set up: $(tail -5 "$WORK/ssh-setup.log")"
    finish "unreachable"
fi
echo "hosts over $mode"

# --- the inventory: each host's drives and folder ------------------------------
"$MKIMAGE" --family 3 --revision 0200 --output "$WORK/0200.ORV" >/dev/null || fail "quenda-mkimage failed"
declare -A DRIVES=(
    [h1]='"--drive=2:KMT-6000", "--drive=4:KMT-6000"'
    [h2]='"--drive=3:KMT-6000,rev=0150,serial=HX0042"'
    [h3]='"--drive=1:KMT-6000", "--drive=5:KMT-6000,vanish"'
    [h4]='"--drive=0:KMT-6000"'
    [h5]='"--drive=4:KMT-6000"'
)
{
    echo "tape_hosts:"
    echo "  hosts:"
    for host in "${HOSTS[@]}"; do
        echo "    $host:"
        if [ "$mode" = ssh ]; then
            awk -v h="$host" '$1 == h { sub("ansible_host=", "", $2); print "      ansible_host: " $2 }' "$WORK/ssh/addresses"
        fi
        echo "      quenda_work_dir: $WORK/hosts/$host"
        echo "      quenda_transport_options: [\"--aspi=sim\", \"--clock=virtual\", ${DRIVES[$host]}]"
    done
    echo "  vars:"
    echo "    quenda_binary: $BIN"
    echo "    quenda_options: [\"--screen=none\", \"--speaker=off\"]"
    if [ "$mode" = ssh ]; then
        echo "    ansible_user: root"
        echo "    ansible_ssh_private_key_file: $WORK/ssh/client_key"
    else
        echo "    ansible_connection: local"
    fi
    echo "    ansible_python_interpreter: /usr/bin/python3"
} >"$WORK/inventory.yml"
cat >"$WORK/ansible.cfg" <<EOF
[defaults]
roles_path = $SRC/contrib/ansible/roles
host_key_checking = False
retry_files_enabled = False
local_tmp = $WORK/ansible/local
remote_tmp = $WORK/ansible/remote
forks = 5
nocows = True
[ssh_connection]
ssh_args = -o ControlMaster=no -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=10
pipelining = True
EOF
export ANSIBLE_CONFIG="$WORK/ansible.cfg" ANSIBLE_HOME="$WORK/ansible/home" ANSIBLE_FORCE_COLOR=0

# rollout NAME ARGS...: rollout.yml with the fleet folder WORK/NAME; its
# output in WORK/NAME.log, its exit code in RC.
rollout() {
    local name=$1
    shift
    timeout 300 ansible-playbook -i "$WORK/inventory.yml" "$SRC/contrib/ansible/rollout.yml" \
        -e quenda_image="$WORK/0200.ORV" -e '{"quenda_arguments": ["-s", "-e3", "-d6"]}' \
        -e quenda_fleet_dir="$WORK/$name" "$@" >"$WORK/$name.log" 2>&1
    RC=$?
}

# --- the rollout: batches of two, h3's failure stops it before h5 --------------
rollout fleet -e quenda_batch=2
[ "$RC" -ne 0 ] || fail "ansible-playbook ended with 0 although h3 failed"
[ "$RC" -ne 124 ] || fail "ansible-playbook did not end within 300 s"
recap() { grep -E "^$1 +:" "$WORK/fleet.log"; }
for host in h1 h2 h4; do
    recap "$host" | grep -q 'failed=0' || fail "$host did not finish: $(recap "$host")"
done
recap h3 | grep -qE 'failed=[1-9]' || fail "h3 did not fail: $(recap h3)"
[ -z "$(recap h5)" ] || fail "h5 was in the rollout although h3's batch failed: $(recap h5)"
[ ! -e "$WORK/hosts/h5" ] || fail "h5 was touched: $(ls -R "$WORK/hosts/h5")"
grep -q "Reprogram the drives" "$WORK/fleet.log" || fail "no run task in the log"
# --rehearse is refused on the simulated bus: the role skips it there.
rehearsal=$(awk '/^TASK \[quenda_fleet : Rehearse/ { on = 1; next } /^TASK / { on = 0 } on && /^[a-z]+:/' "$WORK/fleet.log")
[ -n "$rehearsal" ] && ! grep -qv '^skipping:' <<<"$rehearsal" ||
    fail "the rehearsal step was not skipped on the simulated bus: $rehearsal"

for host in h1 h2 h3 h4; do
    # The image, each host's own copy.
    cmp -s "$WORK/0200.ORV" "$WORK/hosts/$host/0200.ORV" || fail "$host has not the image"
    # The records on the controller are the host's, byte for byte.
    mapfile -t own < <(cd "$WORK/hosts/$host/records" 2>/dev/null && ls)
    if [ "${#own[@]}" != 1 ] || [[ ${own[0]} != *-run.jsonl ]]; then fail "$host's records: ${own[*]-}"; continue; fi
    cmp -s "$WORK/hosts/$host/records/${own[0]}" "$WORK/fleet/records/$host/${own[0]}" ||
        fail "$host's record on the controller is not the host's"
done

# The report's rows, each "host|serial|drive|before|after|result|reason|time",
# and the same made from the records by jq.
report_rows() {
    grep '^| ' "$1" | grep -v '^| Host |' | sed -E 's/^\| *//; s/ *\|$//; s/ *\| */|/g'
}
record_rows() {
    local f host
    for f in "$1"/records/*/*-run.jsonl; do
        host=$(basename "$(dirname "$f")")
        jq -r --arg host "$host" 'select(.record == "drive") |
            def rev: (. // "") | split(" ") | map(select(. != "")) | last // "";
            [$host, (.serial // ""), "-a\(.adapter) ID \(.id)", (.before | rev), (.after | rev),
             .result, .why, .time] | join("|")' "$f"
    done
}
report_rows "$WORK/fleet/fleet-report.md" | sort >"$WORK/report.rows"
record_rows "$WORK/fleet" | sort >"$WORK/record.rows"
[ -s "$WORK/record.rows" ] || fail "the fetched records have no drive line"
diff "$WORK/record.rows" "$WORK/report.rows" >"$WORK/rows.diff" ||
    fail "the Markdown report does not match the records: $(cat "$WORK/rows.diff")"
[ "$(wc -l <"$WORK/report.rows")" = 6 ] || fail "not 6 drives in the report: $(cat "$WORK/report.rows")"
grep -q '^h3|[^|]*|-a1 ID 5|0100||Fail|no answer after reprogramming|' "$WORK/report.rows" ||
    fail "h3's failed drive is not in the report: $(grep '^h3' "$WORK/report.rows")"
grep -q '^h4|[^|]*|-a1 ID 0|0100|0200|Good|' "$WORK/report.rows" || fail "h4's drive: $(grep '^h4' "$WORK/report.rows")"
grep -q '^h2|HX0042|-a1 ID 3|0150|0200|Good|' "$WORK/report.rows" || fail "h2's drive: $(grep '^h2' "$WORK/report.rows")"
grep -q '^h5' "$WORK/report.rows" && fail "the report has a row for h5"

# The HTML has the same rows, its text escaped.
python3 - "$WORK/fleet/fleet-report.html" >"$WORK/html.rows" <<'EOF' || fail "the HTML report cannot be read"
import sys
from html.parser import HTMLParser
class Rows(HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.cell, self.row = [], None, None
    def handle_starttag(self, tag, attrs):
        if tag == "tr": self.row = []
        if tag == "td": self.cell = ""
    def handle_endtag(self, tag):
        if tag == "td": self.row.append(self.cell); self.cell = None
        if tag == "tr" and self.row: self.rows.append("|".join(self.row))
    def handle_data(self, data):
        if self.cell is not None: self.cell += data
p = Rows()
p.feed(open(sys.argv[1], encoding="utf-8").read())
print("\n".join(p.rows))
EOF
sort -o "$WORK/html.rows" "$WORK/html.rows"
diff "$WORK/record.rows" "$WORK/html.rows" >"$WORK/html.diff" ||
    fail "the HTML report does not match the records: $(cat "$WORK/html.diff")"

# --- a host with fewer drives than wanted fails before anything is sent -------
rollout short -e quenda_hosts=h1 -e quenda_min_drives=3
[ "$RC" -ne 0 ] || fail "a host with 2 of 3 drives did not fail"
grep -q "Check that the drives are there" "$WORK/short.log" || fail "the drive check did not run"
[ -z "$(ls "$WORK/short/records/h1" 2>/dev/null)" ] || fail "h1 has a record although its drive list was short"
grep -q '^| h1 | .* | no run | Check that the drives are there: 2 drive(s) presented, 3 wanted' \
    "$WORK/short/fleet-report.md" || fail "the short host's report: $(grep '^| h1' "$WORK/short/fleet-report.md")"

# --- an iSCSI password in the options is refused, and never shown -----------
before=$(ls "$WORK/hosts/h1/records" | wc -l)
rollout secret -e quenda_hosts=h1 \
    -e '{"quenda_transport_options": ["--aspi=iscsi:iscsi://quser%Zq7-secret@127.0.0.1/iqn.2026-12.x:t"]}'
[ "$RC" -ne 0 ] || fail "a URL with a password was not refused"
grep -q 'carries a CHAP password' "$WORK/secret.log" || fail "the refusal does not say why: $(grep -A3 fatal "$WORK/secret.log")"
grep -q 'Zq7-secret' "$WORK/secret.log" "$WORK/secret"/*.md 2>/dev/null && fail "the password shows in the rollout's output"
[ "$(ls "$WORK/hosts/h1/records" | wc -l)" = "$before" ] || fail "h1 ran although its options were refused"

# --- the report's renderer on a record it must take apart -------------------
# Two runs in one file told apart by their run id (the second never started),
# a serial number only in the run line's devices, a reason that holds "|"
# and "<", and a line cut short.
F="$WORK/fixture"
mkdir -p "$F/records/hx"
cat >"$F/records/hx/1-run.jsonl" <<'EOF2'
{"record":"run","run_id":"r1","time":"T0","devices":[{"adapter":1,"id":2,"serial":"S-12"}]}
{"record":"run","run_id":"r2","time":"T5"}
{"record":"drive","run_id":"r1","time":"T1","adapter":1,"id":2,"before":"KESTRE KMT-6000 0100","after":"KESTRE KMT-6000 0200","result":"Changeless","why":"a|b <c>"}
{"record":"drive","run_id":"r1","ti
{"record":"end","run_id":"r2","time":"T6","exit_code":2,"how":"not started"}
{"record":"end","run_id":"r1","time":"T2","exit_code":1,"how":"quit"}
EOF2
python3 "$SRC/contrib/ansible/roles/quenda_fleet/files/fleet_report.py" "$F" >/dev/null ||
    fail "the renderer failed on the fixture"
grep -qxF '| hx | S-12 | -a1 ID 2 | 0100 | 0200 | Changeless | a\|b <c> | T1 |' "$F/fleet-report.md" ||
    fail "the fixture's drive row: $(grep '^| hx' "$F/fleet-report.md")"
grep -qxF '| hx |   |   |   |   | no drive | not started, exit code 2 | T6 |' "$F/fleet-report.md" ||
    fail "the fixture's run without drives: $(grep '^| hx' "$F/fleet-report.md")"
grep -q '1-run.jsonl: line 4 is not JSON' "$F/fleet-report.md" || fail "the cut line is not reported"
grep -qF '<td>a|b &lt;c&gt;</td>' "$F/fleet-report.html" || fail "the HTML does not escape the reason"

if [ "$failures" -gt 0 ]; then
    echo "--- the rollout's log (last 60 lines)"
    tail -60 "$WORK/fleet.log"
fi
finish "Ansible rollout checked over $mode"
