#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compares one run made on several transports (tests/system/vdrive.sh).

    vdrive_compare.py [--no-answer=IDS] REFERENCE OTHER...
    vdrive_compare.py [--no-answer=IDS] --reached TRACE LOG FROM TO DEVICE-PREFIX [INQUIRIES]

Each argument is a run's directory with its snapshots, trace, record and
tone log.  Every OTHER must give what REFERENCE gave:
  - every snapshot, row by row, apart from the rows that tell of the machine
    (disk size, free area, the CPU measurement) and of the adapter (the
    adapter report); the snapshot's clock is not compared;
  - the tones, in order;
  - each drive's record: cycle, ID, identity before and after, result and
    reason; and the end of the run;
  - each drive's commands in the trace, in order, with their answers.
Where the kernel's SCSI stack cannot do what the simulated bus does, both
ways read alike:
  - a tone's length, measured on the real clock (its frequency and order
    count);
  - the unit attention that the kernel's target reports for a device reset,
    06-29:03, and the simulated drive's 06-29:00;
  - for the drives of IDS (comma separated), which stop answering (vanish):
    a device reset that the simulated bus's drive leaves unanswered and the
    target completes, and a command that ends in a selection time-out on the
    simulated bus and is given up on (withdrawn) on a real transport.
One line per difference on standard output; exit code 1 when there is one.

--reached: the commands in lines FROM+1 to TO of LOG, the virtual drives'
log (quenda-vdrive --log), of the devices DEVICE-PREFIX<ID> are those that TRACE posted to each
ID, in order (the execute requests' CDBs, and a reset as a logical unit
reset), after exactly INQUIRIES (default 0) INQUIRY commands of the
transport's own that the trace does not show: the drive list of the run
record (SCSI generic and iSCSI), the iSCSI login.
"""
import json
import re
import sys

MACHINE_ROWS = re.compile(r"Disk size:|Free area:|Measure value:|^Number:\d+ ID:\d+ ")


def snapshots(path):
    shots = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            header = re.match(r"^=== (\d+) \S+ (\S+) ===$", line)
            if header:
                shots.append({"kind": header.group(2), "rows": []})
            elif shots and not MACHINE_ROWS.search(line):
                shots[-1]["rows"].append(line)
    return shots


def jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def tones(path):
    return [t.get("hz") for t in jsonl(path)]


def record(path):
    drives, end = [], None
    for r in jsonl(path):
        if r.get("record") == "drive":
            drives.append((r["cycle"], r["id"], r.get("before"), r.get("after"), r["result"], r.get("why")))
        elif r.get("record") == "end":
            end = (r.get("exit_code"), r.get("how"), r.get("cycles"))
    return drives, end


RESET_UA_TARGET = "700006000000000A00000000290300000000"
RESET_UA_DRIVE = "700006000000000A00000000290000000000"


def commands(path, no_answer=()):
    """Each target's requests (execute and reset), in order: what was posted
    and how it ended."""
    per = {}
    for e in jsonl(path):
        if e.get("command") not in (2, 4):
            continue
        if e["event"] == "post":
            item = ("post", e["command"], e.get("cdb"), e.get("length"), e.get("direction"), e.get("data_crc32"))
        elif e["event"] == "complete":
            sense = e.get("sense")
            if sense == RESET_UA_TARGET:
                sense = RESET_UA_DRIVE
            item = ("complete", e["command"], e.get("cdb"), e.get("status"), e.get("host_status"),
                    e.get("target_status"), sense)
            if e["target"] in no_answer and (item[1:] == (4, "", 1, 0, 0, "") or item[3:5] == (4, 0x11)):
                item = ("no answer", e["command"], e.get("cdb"))
        else:
            item = (e["event"], e["command"], e.get("cdb"))
            if e["target"] in no_answer and e["event"] == "withdraw":
                item = ("no answer", e["command"], e.get("cdb"))
        per.setdefault(e["target"], []).append(item)
    return per


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i, x, y
    return min(len(a), len(b)), (a[len(b)] if len(a) > len(b) else None), (b[len(a)] if len(b) > len(a) else None)


def compare(ref, other, no_answer=()):
    problems = []
    name = f"{other} against {ref}"
    a, b = snapshots(f"{ref}/snapshots"), snapshots(f"{other}/snapshots")
    if len(a) != len(b):
        problems.append(f"{name}: {len(b)} snapshots, not {len(a)}")
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            j, rx, ry = first_difference([x["kind"]] + x["rows"], [y["kind"]] + y["rows"])
            problems.append(f"{name}: snapshot {i + 1} differs at its line {j}: {ry!r} instead of {rx!r}")
    if tones(f"{ref}/tones") != tones(f"{other}/tones"):
        i, x, y = first_difference(tones(f"{ref}/tones"), tones(f"{other}/tones"))
        problems.append(f"{name}: tone {i + 1} is {y}, not {x}")
    (da, ea), (db, eb) = record(f"{ref}/record"), record(f"{other}/record")
    if da != db:
        i, x, y = first_difference(da, db)
        problems.append(f"{name}: drive record {i + 1} is {y}, not {x}")
    if ea != eb:
        problems.append(f"{name}: the run ended {eb}, not {ea}")
    ca, cb = commands(f"{ref}/trace", no_answer), commands(f"{other}/trace", no_answer)
    for target in sorted(set(ca) | set(cb)):
        x, y = ca.get(target, []), cb.get(target, [])
        if x != y:
            i, rx, ry = first_difference(x, y)
            problems.append(f"{name}: ID {target}, request {i + 1} of the trace: {ry} instead of {rx}")
    return problems


def target_made(sense):
    """The target's own unit attention of a reset (06-29:03)."""
    return bool(sense) and sense[4:6] == "06" and sense[24:28] == "2903"


def collapse(items):
    return [x for i, x in enumerate(items) if i == 0 or items[i - 1] != x]


def reached(trace, log, first, last, prefix, inquiries, no_answer=()):
    """What reached each device, against what the trace posted.  A command
    that the target answered itself with its own unit attention never
    reached the drive.  The log shows a CDB of a length the server cannot
    know (a vendor command) with zeros after its end.  A drive of no_answer
    may get a command it leaves unanswered again: the kernel sends a command
    that a reset aborted once more."""
    posted, open_ = {}, {}
    for e in jsonl(trace):
        if e["command"] not in (2, 4):
            continue
        if e["event"] == "post":
            posted.setdefault(e["target"], []).append(e["cdb"] if e["command"] == 2 else "reset")
            open_[e["target"]] = len(posted[e["target"]]) - 1
        elif e["event"] == "complete" and target_made(e.get("sense")):
            posted[e["target"]][open_[e["target"]]] = None
    posted = {t: [c for c in cs if c is not None] for t, cs in posted.items()}
    got = {}
    pattern = re.compile(r"^quenda-vdrive: " + re.escape(prefix) + r"(\d): (?:([0-9A-F]+): |logical unit (reset))")
    with open(log, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if number <= first or number > last:
                continue
            m = pattern.match(line)
            if m:
                got.setdefault(int(m.group(1)), []).append(m.group(2) or "reset")
    problems = []
    for target in sorted(set(posted) | set(got)):
        want, have = posted.get(target, []), got.get(target, [])
        # The transport's own INQUIRY of the serial number page (EVPD, page
        # 80h), where the kernel has not read it: at most one a run, and in
        # no trace, since the program never asks for it.
        serial = [c for c in have if c.startswith("120180")]
        if len(serial) > 1:
            problems.append(f"{prefix}{target}: {len(serial)} serial number INQUIRY commands, not at most one")
        have = [c for c in have if not c.startswith("120180")]
        if have[:inquiries] != [c for c in have[:inquiries] if c.startswith("12")] or len(have) < inquiries:
            problems.append(f"{prefix}{target}: not {inquiries} INQUIRY commands before the run's: {have[:inquiries]}")
        have = have[inquiries:]
        have = [w if h.startswith(w) and not h[len(w):].strip("0") else h for w, h in zip(want, have)] + have[len(want):]
        if target in no_answer:
            want, have = collapse(want), collapse(have)
        if want != have:
            i, x, y = first_difference(want, have)
            problems.append(f"{prefix}{target}: command {i + 1} that reached the device is {y}, the trace posted {x}")
    return problems


def main():
    args = sys.argv[1:]
    no_answer = ()
    if args[:1] and args[0].startswith("--no-answer="):
        no_answer = tuple(int(i) for i in args[0].split("=", 1)[1].split(",") if i)
        args = args[1:]
    if args[:1] == ["--reached"] and len(args) >= 6:
        problems = reached(args[1], args[2], int(args[3]), int(args[4]), args[5], int((args[6:] or [0])[0]),
                           no_answer)
    elif len(args) >= 2:
        problems = []
        for other in args[1:]:
            problems += compare(args[0], other, no_answer)
    else:
        print(__doc__)
        return 2
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
