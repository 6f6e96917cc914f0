#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fault-matrix soak on the simulated bus under the virtual clock.

Every fault key of the simulated drives, alone and in pairs, for each drive
family, in tape mode, SCSI mode and both, with one to seven drives at random
IDs (fixed seed).  Each run must end by itself with the exit code the model
derives (0, or 255 where its keys run out on purpose); the checker derives
from the faults every drive's status lines and report line, which drives get
the reprogram command, and compares them with the run's transcript,
snapshots and trace.  Every run also checks data safety: the image file and
everything else in the run's directory are the same before and after.

    soak.py --binary build/quenda [--subset] [--seed N] [--jobs N] [--only I,J]

Prints the figures: runs, drives, faults, mismatches, crashes, hangs.
Exit code 1 when anything is off.
"""

import argparse
import hashlib
import itertools
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # nothing is left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import CHUNK, IMAGE_REVISION, DriveDescription, Model, Run, chunks_of  # noqa: E402

OPS = ["00", "01", "12", "1B", "3B", "E0"]
# A reprogramming tape the drive cannot write out (its file cannot be made).
UNWRITABLE_TAPE = "/proc/quenda-soak.tap"

# Every fault key of the simulated drives, with the values that matter: for
# delays one far inside the program's polling limits, one between the limit
# of a data chunk (1.1 s) and that of a header quarter (2.1 s), one beyond;
# for the tape file one that cannot be written.  truncate= is left out: it
# cuts the run's own image file, which the data-safety check forbids; the
# scenario tests run it.
ATOMS = (
    [("no-cartridge", True), ("write-protect", True), ("vanish", True), ("keep-rev", True),
     ("second-scan-only", True),
     ("ready-after", 2), ("ready-after", 100),
     ("fail-write", 1), ("fail-write", 7), ("fail-write", "3:03-0C:00")]
    + [("reject", op) for op in OPS]
    + [("hang", op) for op in OPS]
    + [("late", f"{op}:300") for op in OPS]
    + [("late", f"{op}:5000") for op in OPS]
    + [("late", "3B:1600"),
       ("inquiry-bytes", 0), ("inquiry-bytes", 20), ("inquiry-bytes", 38),
       ("new-extra", "0002"), ("busy-ms", 7200000), ("rev", IMAGE_REVISION),
       ("tape", UNWRITABLE_TAPE)]
)
LIST_KEYS = {"reject", "hang", "late"}
MODES = ["tape", "scsi", "both"]
# Faults that end a tape-mode run at the cartridge wait for every drive; the
# drives beside the one under test do not get them.
WHOLE_RUN_FAULTS = {("no-cartridge", True), ("ready-after", 100), ("reject", "00"), ("hang", "00"),
                    ("late", "00:5000")}


def compatible(a, b):
    if a == b:
        return False
    if a[0] == b[0] and a[0] not in LIST_KEYS:
        return False
    if a[0] == b[0] == "late" and a[1].split(":")[0] == b[1].split(":")[0]:
        return False
    return True


def fault_sets():
    sets = [()]
    sets += [(a,) for a in ATOMS]
    sets += [(a, b) for a, b in itertools.combinations(ATOMS, 2) if compatible(a, b)]
    return sets


def keys_of(faults):
    keys = {}
    for k, v in faults:
        if k in LIST_KEYS:
            keys.setdefault(k, []).append(v)
        else:
            keys[k] = v
    return keys


def build_matrix(seed):
    rng = random.Random(seed)
    runs = []
    for faults in fault_sets():
        for family in (1, 2, 3):
            for mode in MODES:
                if mode == "tape" and rng.random() < 0.3:
                    mode = "loader"
                n = rng.randint(1, 7)
                ids = sorted(rng.sample(range(7), n))
                under_test = rng.choice(ids)
                drives = []
                for i in ids:
                    if i == under_test:
                        keys = keys_of(faults)
                    elif rng.random() < 0.25:
                        extra = rng.choice([a for a in ATOMS if a not in WHOLE_RUN_FAULTS])
                        keys = keys_of([extra])
                    else:
                        keys = {}
                    # Both modes: the drive is awake again at once after it
                    # reprograms itself, so the rewind that follows meets its
                    # unit attention rather than a drive still busy.
                    if mode == "both" and "busy-ms" not in keys:
                        keys["busy-ms"] = 0
                    drives.append(DriveDescription(i, family, keys))
                r = Run(mode=mode, family=family, drives=drives)
                r.long_inquiry = rng.random() < 0.4
                r.no_bus_reset = rng.random() < 0.15
                pick = rng.random()
                if pick < 0.08:
                    r.target_id = under_test
                elif pick < 0.10:
                    r.target_id = rng.choice([i for i in range(7) if i not in ids] or [under_test])
                pick = rng.random()
                r.keys = "one" if pick < 0.80 else "two" if pick < 0.88 else "out" if pick < 0.94 else "decline"
                r.faults = faults
                runs.append(r)
    return runs


def subset(runs):
    """The fixed subset of the test suite: every fault alone (and none) in
    every mode, for one family each, and every 97th run of the pairs."""
    chosen = []
    for i, r in enumerate(runs):
        if len(r.faults) <= 1 and r.family == 1 + (i // 9) % 3:
            chosen.append(i)
        elif len(r.faults) == 2 and i % 97 == 0:
            chosen.append(i)
    return chosen


def make_image(family):
    data = bytearray(b"QFWIMAGE" + bytes([ord("0") + family]) + IMAGE_REVISION.encode())
    n = chunks_of(family) * CHUNK
    rnd = random.Random(family)
    data += bytes(rnd.getrandbits(8) for _ in range(n - len(data)))
    return bytes(data)


def tree_state(path):
    state = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            digest = None
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            state[os.path.relpath(p, path)] = (st.st_mode, st.st_size, digest)
    return state


def read_json_lines(path, problems, what):
    records = []
    if not os.path.exists(path):
        return records
    with open(path, encoding="utf-8", errors="strict") as f:
        text = f.read()
    if text and not text.endswith("\n"):
        problems.append(f"{what}: the last line is not complete")
    for n, line in enumerate(text.splitlines(), 1):
        try:
            records.append(json.loads(line))
        except ValueError:
            problems.append(f"{what}: line {n} is not a JSON object")
    return records


def read_snapshots(path, problems):
    screens = []
    if not os.path.exists(path):
        problems.append("no snapshots")
        return screens
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith("=== "):
            head = lines[i].split()
            rows = lines[i + 1:i + 26]
            if len(rows) < 25:
                problems.append("snapshots: the last screen is not complete")
                rows += [""] * (25 - len(rows))
            screens.append((head[3] if len(head) > 3 else "", rows))
            i += 26
        else:
            i += 1
    return screens


def status_rows(transcript):
    """The lines painted on each drive's status row (columns 4-77 of rows
    14-20), in order: a clear of the row's window starts a line."""
    rows = {}
    for rec in transcript:
        w = rec.get("window")
        if not w or w[0] != 4 or w[2] != 77 or w[1] != w[3] or not 14 <= w[1] <= 20:
            continue
        r = w[1]
        if rec.get("clear"):
            rows.setdefault(r, []).append("")
        elif "text" in rec:
            if r not in rows:
                rows[r] = [""]
            rows[r][-1] += rec["text"]
    return rows


def box_lines(rows):
    """The text area of the work box (columns 4-77, rows 14-21) of a screen."""
    out = []
    for r in range(14, 22):
        line = rows[r - 1]
        out.append(line[3:77].rstrip() if len(line) > 3 else "")
    return out


def check_run(run, result, workdir):
    """Compares one run with what the model derives; returns the problems."""
    problems = []
    e = Model(run).simulate()
    if result["hang"]:
        return ["hang: the run did not end by itself"], e
    if result["rc"] != e.exit_code:
        problems.append(f"exit code {result['rc']}, expected {e.exit_code}")
    for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "internal error"):
        if marker in result["stderr"]:
            problems.append("crash: " + marker)
    rec = os.path.join(workdir, "rec")
    transcript = read_json_lines(os.path.join(rec, "transcript.jsonl"), problems, "transcript")
    trace = read_json_lines(os.path.join(rec, "trace.jsonl"), problems, "trace")
    read_json_lines(os.path.join(rec, "tones.jsonl"), problems, "tone log")
    screens = read_snapshots(os.path.join(rec, "snap.txt"), problems)

    got_rows = status_rows(transcript)
    for row in sorted(set(got_rows) | set(e.rows)):
        want, got = e.rows.get(row, []), got_rows.get(row, [])
        if want != got:
            for k, (w, g) in enumerate(itertools.zip_longest(want, got)):
                if w != g:
                    problems.append(f"row {row} line {k + 1}: {g!r}, expected {w!r}")
                    break

    if screens:
        opening = box_lines(screens[0][1])
        ids = [int(l[3]) for l in opening if l.startswith("ID:") and l[3:4].isdigit()]
        if ids != e.opening_ids:
            problems.append(f"opening scan lists IDs {ids}, expected {e.opening_ids}")
    push = [rows for reason, rows in screens if reason == "key" and "Push 0..9 key" in rows[23]]
    if len(push) != e.push_prompts:
        problems.append(f"{len(push)} cycles reached \"Push 0..9 key\", expected {e.push_prompts}")
    for k, want in enumerate(e.reports):
        if k >= len(push):
            break
        got = [l for l in box_lines(push[k]) if l]
        if got != want:
            problems.append(f"cycle {k + 1} report {got}, expected {want}")

    timeover = any(r.get("text") == "Time over loading" for r in transcript)
    if timeover != e.time_over_loading:
        problems.append(f"\"Time over loading\" {'shown' if timeover else 'missing'}")

    got_reprogram = []
    for t in trace:
        if t.get("event") == "post" and t.get("command") == 2:
            cdb = t.get("cdb", "")
            if cdb.startswith("E0") or (cdb.startswith("3B") and len(cdb) >= 4 and int(cdb[2:4], 16) & 0x1F == 5):
                got_reprogram.append(t.get("target"))
    want_reprogram = [i for cycle in e.reprogrammed for i in cycle]
    if got_reprogram != want_reprogram:
        problems.append(f"reprogram commands went to {got_reprogram}, expected {want_reprogram}")

    if result["after"] != result["before"]:
        changed = sorted(set(result["after"].items()) ^ set(result["before"].items()))
        problems.append(f"data safety: the run's directory changed: {changed[:3]}")
    return problems, e


def execute(binary, run, image_path, root, keep, timeout):
    workdir = tempfile.mkdtemp(prefix="run-", dir=root)
    cwd, rec = os.path.join(workdir, "cwd"), os.path.join(workdir, "rec")
    os.makedirs(cwd)
    os.makedirs(rec)
    shutil.copyfile(image_path, os.path.join(cwd, "fw.img"))
    before = tree_state(cwd)
    args = [binary, "--screen=none", "--clock=virtual", "--aspi=sim",
            "--keys=" + run.key_script(), "--speaker=log:" + os.path.join(rec, "tones.jsonl"),
            "--snapshots=" + os.path.join(rec, "snap.txt"),
            "--transcript=" + os.path.join(rec, "transcript.jsonl"),
            "--trace=" + os.path.join(rec, "trace.jsonl")]
    args += ["--drive=" + d.text() for d in run.drives]
    args += ["--"] + run.program_args("fw.img")
    result = {"args": args, "hang": False}
    started = time.monotonic()
    try:
        p = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=timeout)
        result["rc"], result["stderr"] = p.returncode, p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as x:
        result["rc"], result["stderr"], result["hang"] = -1, (x.stderr or b"").decode("utf-8", "replace"), True
    result["seconds"] = time.monotonic() - started
    result["after"] = tree_state(cwd)
    result["before"] = before
    problems, expected = check_run(run, result, workdir)
    if not keep and not problems:
        shutil.rmtree(workdir, ignore_errors=True)
    return result, problems, workdir


def shell_line(args, cwd_note):
    quoted = []
    for a in args:
        quoted.append("'" + a.replace("'", "'\\''") + "'" if any(c in a for c in " \\{}$'\"") else a)
    return f"(cd {cwd_note} && {' '.join(quoted)})"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seed", type=int, default=20261222)
    ap.add_argument("--subset", action="store_true", help="only the fixed subset of the test suite")
    ap.add_argument("--only", help="comma-separated run numbers")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--timeout", type=int, default=300, help="seconds before a run counts as hung")
    ap.add_argument("--keep", action="store_true", help="keep every run's directory")
    ap.add_argument("--show", type=int, default=20, help="mismatching runs shown in detail")
    ap.add_argument("--list", action="store_true", help="print the runs and stop")
    a = ap.parse_args()

    runs = build_matrix(a.seed)
    chosen = subset(runs) if a.subset else list(range(len(runs)))
    if a.only:
        chosen = [int(x) for x in a.only.split(",")]
    if a.list:
        for i in chosen:
            r = runs[i]
            print(i, r.mode, r.family, " ".join("--drive=" + d.text() for d in r.drives), r.program_args("fw.img"),
                  r.keys)
        return 0

    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    root = tempfile.mkdtemp(prefix="quenda-soak-", dir=base)
    # A copy of its own, so that a rebuild meanwhile leaves the runs alone.
    binary = os.path.join(root, "quenda")
    shutil.copy2(a.binary, binary)
    images = {}
    for f in (1, 2, 3):
        images[f] = os.path.join(root, f"image-{f}.bin")
        with open(images[f], "wb") as out:
            out.write(make_image(f))

    started = time.monotonic()
    results = []
    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        futures = {i: pool.submit(execute, binary, runs[i], images[runs[i].family], root, a.keep,
                                  a.timeout) for i in chosen}
        for i in chosen:
            results.append((i, *futures[i].result()))
    took = time.monotonic() - started

    drives = sum(len(runs[i].drives) for i in chosen)
    fault_keys = sum(sum(len(v) if isinstance(v, list) else 1 for k, v in d.keys.items()
                         if not (k == "busy-ms" and v == 0)) for i in chosen for d in runs[i].drives)
    mismatches = [(i, p, w) for i, r, p, w in results if p and not r["hang"] and not any(x.startswith("crash") for x in p)]
    crashes = [(i, p, w) for i, r, p, w in results if any(x.startswith("crash") for x in p)]
    hangs = [(i, p, w) for i, r, p, w in results if r["hang"]]
    exit255 = sum(1 for i, r, p, w in results if r["rc"] == 255)
    slowest = max((r["seconds"] for i, r, p, w in results), default=0)

    for i, p, w in (crashes + hangs + mismatches)[:a.show]:
        r = runs[i]
        print(f"run {i}: {r.mode}, family {r.family}, faults {list(r.faults)}, keys {r.keys}")
        print("  " + shell_line(next(x for j, x, _, _ in results if j == i)["args"], os.path.join(w, "cwd")))
        for line in p[:6]:
            print("  - " + line)
    print(f"soak (seed {a.seed}{', subset' if a.subset else ''}): {len(chosen)} runs, {drives} drives, "
          f"{fault_keys} faults, {len(mismatches)} mismatches, {len(crashes)} crashes, {len(hangs)} hangs "
          f"({exit255} runs ended with 255 as their keys ran out; {took:.0f} s with {a.jobs} jobs, "
          f"slowest run {slowest:.1f} s)")
    if not (mismatches or crashes or hangs):
        shutil.rmtree(root, ignore_errors=True)
        return 0
    print(f"the directories of the failing runs are kept under {root}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
