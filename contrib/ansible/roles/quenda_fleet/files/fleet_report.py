#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fleet report: one row per drive of every run record fetched from the
hosts, as Markdown and as HTML.

    fleet_report.py FLEET_DIR [--markdown FILE] [--html FILE]

FLEET_DIR holds records/HOST/*-run.jsonl (the run records the role fetched,
one folder per inventory host) and status/HOST.json (how the role's tasks
ended on that host).  A row gives the host, the drive's serial number, its
adapter and SCSI ID, the revision before and after, the result, the reason
and the time of the drive's line.  A host whose run left no drive line, or
that never got to its run, has one row that says why.  Rehearsal records
(*-rehearsal.jsonl) are kept beside them but are not rows: the report is of
the drives that were reprogrammed.
"""

import argparse
import html
import json
import os
import sys


def revision(identity):
    """The revision of an identity as the run record keeps it
    ("KESTRE KMT-6000 0100"): its last word."""
    words = (identity or "").split()
    return words[-1] if words else ""


def read_lines(path, problems):
    records = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, text in enumerate(f, 1):
            text = text.strip()
            if not text:
                continue
            try:
                value = json.loads(text)
            except ValueError:
                problems.append(f"{path}: line {number} is not JSON")
                continue
            if isinstance(value, dict):
                records.append(value)
            else:
                problems.append(f"{path}: line {number} is not a JSON object")
    return records


def runs_of(records):
    """The runs of one record file, in order: each a dict with its run line,
    drive lines and end line.  Lines that carry a run id belong to the run
    of that id; without one a run line starts the next run."""
    runs, by_id = [], {}
    current = None
    for r in records:
        kind = r.get("record")
        run_id = r.get("run_id")
        if run_id is not None:
            run = by_id.get(run_id)
            if run is None:
                run = by_id[run_id] = {"run": None, "drives": [], "end": None}
                runs.append(run)
        else:
            if kind == "run" or current is None:
                current = {"run": None, "drives": [], "end": None}
                runs.append(current)
            run = current
        if kind == "run":
            run["run"] = r
        elif kind == "drive":
            run["drives"].append(r)
        elif kind == "end":
            run["end"] = r
    return runs


def serial_of(drive, run_line):
    if drive.get("serial"):
        return str(drive["serial"])
    for d in (run_line or {}).get("devices", []) or []:
        if d.get("adapter") == drive.get("adapter") and d.get("id") == drive.get("id") and d.get("serial"):
            return str(d["serial"])
    return ""


def rows_of(fleet_dir, problems):
    rows = []
    records_dir = os.path.join(fleet_dir, "records")
    status_dir = os.path.join(fleet_dir, "status")
    hosts = set()
    for d in (records_dir, status_dir):
        if os.path.isdir(d):
            for name in os.listdir(d):
                hosts.add(name[:-5] if d == status_dir and name.endswith(".json") else name)
    for host in sorted(hosts):
        host_rows = []
        folder = os.path.join(records_dir, host)
        files = sorted(f for f in os.listdir(folder) if f.endswith("-run.jsonl")) if os.path.isdir(folder) else []
        for name in files:
            for run in runs_of(read_lines(os.path.join(folder, name), problems)):
                run_line, end = run["run"], run["end"]
                for drive in run["drives"]:
                    host_rows.append({
                        "host": host,
                        "serial": serial_of(drive, run_line),
                        "drive": f"-a{drive.get('adapter', '?')} ID {drive.get('id', '?')}",
                        "before": revision(drive.get("before")),
                        "after": revision(drive.get("after")),
                        "result": str(drive.get("result", "")),
                        "why": str(drive.get("why", "")),
                        "time": str(drive.get("time", "")),
                        "record": f"{host}/{name}",
                    })
                if not run["drives"]:
                    how = end.get("how", "") if end else "the run did not end (no end line)"
                    code = f", exit code {end['exit_code']}" if end and "exit_code" in end else ""
                    host_rows.append({
                        "host": host, "serial": "", "drive": "", "before": "", "after": "",
                        "result": "no drive", "why": f"{how}{code}",
                        "time": str((end or run_line or {}).get("time", "")), "record": f"{host}/{name}",
                    })
        if not host_rows:
            status = {}
            path = os.path.join(status_dir, host + ".json")
            if os.path.exists(path):
                try:
                    with open(path, encoding="utf-8") as f:
                        status = json.load(f)
                except ValueError:
                    problems.append(f"{path} is not JSON")
            why = status.get("failed_task") and f"{status['failed_task']}: {status.get('message', '')}".strip()
            host_rows.append({
                "host": host, "serial": "", "drive": "", "before": "", "after": "",
                "result": "no run", "why": why or "no run record was fetched",
                "time": str(status.get("time", "")), "record": "",
            })
        rows.extend(host_rows)
    return rows


COLUMNS = [("host", "Host"), ("serial", "Serial"), ("drive", "Adapter and ID"), ("before", "Before"),
           ("after", "After"), ("result", "Result"), ("why", "Reason"), ("time", "Time")]


def summary(rows):
    counts = {}
    for r in rows:
        counts[r["result"]] = counts.get(r["result"], 0) + 1
    return ", ".join(f"{n} {result}" for result, n in sorted(counts.items())) or "no drive"


def markdown(rows, problems):
    def cell(text):
        return text.replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ") or " "

    out = ["# Fleet report", "", f"{len({r['host'] for r in rows})} hosts, {summary(rows)}.", ""]
    out.append("| " + " | ".join(title for _, title in COLUMNS) + " |")
    out.append("|" + "|".join("---" for _ in COLUMNS) + "|")
    for r in rows:
        out.append("| " + " | ".join(cell(r[key]) for key, _ in COLUMNS) + " |")
    if problems:
        out += ["", "Lines left out:", ""] + [f"- {cell(p)}" for p in problems]
    return "\n".join(out) + "\n"


def html_page(rows, problems):
    e = html.escape
    out = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">', "<title>Fleet report</title>",
           "<style>",
           "body { font-family: sans-serif; } table { border-collapse: collapse; }",
           "th, td { border: 1px solid #999; padding: 0.2em 0.5em; text-align: left; }",
           ".Good { background: #dfd; } .Changeless { background: #ffd; }",
           ".Fail, .no-run, .no-drive { background: #fdd; }",
           "</style>", "</head>", "<body>", "<h1>Fleet report</h1>",
           f"<p>{len({r['host'] for r in rows})} hosts, {e(summary(rows))}.</p>", "<table>",
           "<tr>" + "".join(f"<th>{e(title)}</th>" for _, title in COLUMNS) + "</tr>"]
    for r in rows:
        css = r["result"].replace(" ", "-")
        out.append(f'<tr class="{e(css)}">' + "".join(f"<td>{e(r[key])}</td>" for key, _ in COLUMNS) + "</tr>")
    out.append("</table>")
    if problems:
        out.append("<p>Lines left out:</p><ul>" + "".join(f"<li>{e(p)}</li>" for p in problems) + "</ul>")
    out += ["</body>", "</html>"]
    return "\n".join(out) + "\n"


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description="The fleet report of the fetched run records.")
    parser.add_argument("fleet_dir")
    parser.add_argument("--markdown", help="the Markdown report (default FLEET_DIR/fleet-report.md)")
    parser.add_argument("--html", help="the HTML report (default FLEET_DIR/fleet-report.html)")
    args = parser.parse_args(argv)
    problems = []
    rows = rows_of(args.fleet_dir, problems)
    write(args.markdown or os.path.join(args.fleet_dir, "fleet-report.md"), markdown(rows, problems))
    write(args.html or os.path.join(args.fleet_dir, "fleet-report.html"), html_page(rows, problems))
    print(f"{len(rows)} rows: {summary(rows)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
