#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Two builds of the program, the same headless runs, the same records.

Every run of the fault-matrix soak (tools/soak/soak.py: the same seed, the
same drives, faults, switches and keys) and a handful of other command lines
(the usage text, refused parameters, no ASPI manager, a second adapter, a
heap with gaps) are run once with each binary under the virtual clock on the
simulated bus.  Each run's exit code, standard output and error, screen
snapshots, transcript, trace, tone log and the files left in its directory
must be byte for byte the same.  Both binaries see the same relative paths,
so that nothing but their behaviour can tell the runs apart.

    differential.py --old OLD_BINARY --new NEW_BINARY [--every N] [--jobs N]

Prints how many runs were compared and how many differ; exit code 1 when
any does.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True  # nothing is left in the source tree
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "soak"))
from soak import build_matrix, make_image, subset  # noqa: E402

RECORDS = ("snap.txt", "transcript.jsonl", "trace.jsonl", "tones.jsonl")

# Command lines beside the matrix: paths the matrix does not take.
EXTRA = [
    ([], ""),
    (["--", "-x"], ""),
    (["--", "-s", "-e1", "-d4", "-ffw.img"], ""),
    (["--", "-s", "-e1", "-d2", "-fmissing.img"], "\\r99"),
    (["--aspi=none", "--", "-s", "-e1", "-d2", "-ffw.img"], "\\r99"),
    (["--adapters=2", "--drive=1:KMT-2000,adapter=2", "--", "-a2", "-s", "-e1", "-d2", "-ffw.img"], "\\r99"),
    (["--heap-gap=16", "--drive=2:KMT-2000", "--drive=5:KMT-2000", "--", "-t", "-e1", "-d2", "-ffw.img"],
     "\\r99"),
    (["--drive=3:KMT-2000", "--", "-s", "-e1", "-d2", "-id3", "-li", "-ffw.img"], "\\r9099"),
    (["--drive=0:KMT-2000", "--", "-s", "-e1", "-d2", "-ffw.img"], "{Ctrl-Break}"),
    (["--start-time=23:59:58.00", "--drive=6:KMT-2000", "--", "-t", "-e1", "-d2", "-ffw.img"], "\\r99"),
]


# The start-up report's disk figures are the host's (the free space changes
# while the runs write): their numbers, and the columns that follow them,
# are masked before the comparison.
DISK_LINE = re.compile(rb"^(Disk size:|Free area:) *[0-9]+ bytes", re.M)
DISK_LABEL = re.compile(rb'"text":"(Disk size:|Free area:)"')
NUMBER_TEXT = re.compile(rb'"text":"[0-9]+"')
CURSOR = re.compile(rb'"cursor":\[[0-9]+,')


def mask_disk_figures(name, data):
    if data is None:
        return data
    if name != "transcript.jsonl":
        return DISK_LINE.sub(rb"\1 # bytes", data)
    lines = data.split(b"\n")
    for n, line in enumerate(lines):
        if DISK_LABEL.search(line) and n + 3 < len(lines):
            lines[n + 1] = NUMBER_TEXT.sub(b'"text":"#"', lines[n + 1])
            for k in (n + 2, n + 3):  # " bytes" and the end of the line
                lines[k] = CURSOR.sub(b'"cursor":[#,', lines[k])
    return b"\n".join(lines)


def tree_state(path):
    state = []
    for root, dirs, files in os.walk(path):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(root, name)
            with open(p, "rb") as f:
                state.append((os.path.relpath(p, path), hashlib.sha256(f.read()).hexdigest()))
    return state


def run_once(binary, workdir, image, args, keys):
    cwd, rec = os.path.join(workdir, "cwd"), os.path.join(workdir, "rec")
    os.makedirs(cwd)
    os.makedirs(rec)
    shutil.copyfile(image, os.path.join(cwd, "fw.img"))
    # Relative record paths: both binaries are given the same text.
    argv = [binary, "--screen=none", "--clock=virtual", "--speaker=log:../rec/tones.jsonl",
            "--snapshots=../rec/snap.txt", "--transcript=../rec/transcript.jsonl",
            "--trace=../rec/trace.jsonl", "--keys=" + keys] + args
    try:
        p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        outcome = {"rc": p.returncode, "stdout": mask_disk_figures("stdout", p.stdout), "stderr": p.stderr}
    except subprocess.TimeoutExpired:
        outcome = {"rc": "hang", "stdout": b"", "stderr": b""}
    for name in RECORDS:
        path = os.path.join(rec, name)
        outcome[name] = None
        if os.path.exists(path):
            with open(path, "rb") as f:
                outcome[name] = mask_disk_figures(name, f.read())
    outcome["files"] = tree_state(cwd)
    return outcome


def first_difference(a, b):
    for key in ["rc", "stdout", "stderr", *RECORDS, "files"]:
        if a[key] != b[key]:
            if isinstance(a[key], bytes) and isinstance(b[key], bytes):
                la, lb = a[key].split(b"\n"), b[key].split(b"\n")
                for n, (x, y) in enumerate(zip(la, lb), 1):
                    if x != y:
                        return f"{key}, line {n}: {x[:100]!r} / {y[:100]!r}"
                return f"{key}: {len(la)} lines / {len(lb)} lines"
            return f"{key}: {str(a[key])[:100]} / {str(b[key])[:100]}"
    return None


def compare(old, new, root, n, image, args, keys, keep):
    base = os.path.join(root, f"run-{n}")
    a = run_once(old, os.path.join(base, "old"), image, args, keys)
    b = run_once(new, os.path.join(base, "new"), image, args, keys)
    diff = first_difference(a, b)
    if a["rc"] == "hang" or b["rc"] == "hang":
        diff = diff or "both runs hung"
    if not diff and not keep:
        shutil.rmtree(base, ignore_errors=True)
    return diff


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old", required=True, help="the binary as it was")
    ap.add_argument("--new", required=True, help="the binary as it is now")
    ap.add_argument("--seed", type=int, default=20261222, help="the soak matrix's seed")
    ap.add_argument("--every", type=int, default=1, help="every Nth run of the matrix (1: all)")
    ap.add_argument("--subset", action="store_true", help="the soak's fixed subset only")
    ap.add_argument("--jobs", type=int, default=min(os.cpu_count() or 2, 6))
    ap.add_argument("--keep", action="store_true", help="keep every run's directory")
    ap.add_argument("--show", type=int, default=10, help="differing runs shown")
    a = ap.parse_args()

    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    root = tempfile.mkdtemp(prefix="quenda-differential-", dir=base)
    # Copies of their own: a rebuild meanwhile leaves the runs alone.
    old, new = os.path.join(root, "quenda-old"), os.path.join(root, "quenda-new")
    shutil.copy2(a.old, old)
    shutil.copy2(a.new, new)
    images = {}
    for f in (1, 2, 3):
        images[f] = os.path.join(root, f"image-{f}.bin")
        with open(images[f], "wb") as out:
            out.write(make_image(f))

    runs = build_matrix(a.seed)
    chosen = subset(runs) if a.subset else list(range(0, len(runs), max(a.every, 1)))
    cases = []
    for i in chosen:
        r = runs[i]
        args = ["--aspi=sim"] + ["--drive=" + d.text() for d in r.drives] + ["--"] + r.program_args("fw.img")
        cases.append((f"matrix run {i}", images[r.family], args, r.key_script()))
    for j, (args, keys) in enumerate(EXTRA):
        cases.append((f"extra run {j}", images[1], args, keys))

    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        futures = [pool.submit(compare, old, new, root, n, image, args, keys, a.keep)
                   for n, (_, image, args, keys) in enumerate(cases)]
        diffs = [(cases[n], f.result(), n) for n, f in enumerate(futures)]
    differing = [(c, d, n) for c, d, n in diffs if d]
    for (name, _, args, keys), d, n in differing[:a.show]:
        print(f"{name} (directory run-{n}): --keys={keys} {' '.join(args)}")
        print(f"  first difference: {d}")
    print(f"differential: {len(cases)} runs compared, {len(differing)} differ")
    if differing:
        print(f"the directories of the differing runs are kept under {root}")
        return 1
    shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
