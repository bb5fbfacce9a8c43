#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Scores quorvel's failure prediction against the count rules in use,
on the same events, under the protocol of the 2025 memory failure
competition: an alarm is a true positive when the module's failure falls
between 15 minutes and 7 days after it.

    score_predictions.py LOGS --quorvel BIN --with-dmi-table TOOL --table DMI [--markdown]

LOGS is make_error_logs.py's folder. quorvel is scored on its own
`--errors --ras-db DB --replay`, by each module's first prediction alone.
Each count rule is scored generously: any event at which its condition
holds is an alarm, and a module counts as caught where any of its alarms
falls in the window. A module alarmed but not caught is a false positive;
a failure not caught, a false negative."""

import argparse
import collections
import json
import os
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))

LEAD_MIN = 15 * 60
LEAD_MAX = 7 * 86400
DAY = 86400

# (name, key of the count: "page" or "dimm", more than or at least, count, window s)
RULES = [
    ("any corrected error", "dimm", 1, DAY),
    ("2 per page per 24 h (the kernel's RAS_CEC)", "page", 2, DAY),
    ("50 per page per 24 h (rasdaemon's page offlining)", "page", 50, DAY),
    ("10 per DIMM per 24 h (mcelog)", "dimm", 10, DAY),
    ("more than 10 per DIMM in 6 h (this mixin's CorrectedErrorsRising)", "dimm", 11, 6 * 3600),
]


def events_of(db_path):
    """(time, label, page, count) of every row, in time order, with the
    time parsed as quorvel parses it."""
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    out = []
    for ts, label, address, count in db.execute("SELECT timestamp, label, address, err_count FROM mc_event"):
        out.append((unix_time(ts), label, address >> 12, max(1, count or 1)))
    db.close()
    out.sort(key=lambda e: e[0])
    return out


def unix_time(ts):
    import calendar
    import time
    base = calendar.timegm(time.strptime(ts[:19], "%Y-%m-%d %H:%M:%S"))
    zone = ts[20:]
    offset = (int(zone[1:3]) * 3600 + int(zone[3:5]) * 60) * (-1 if zone[0] == "-" else 1)
    return base - offset


def rule_alarms(events, key, at_least, window):
    """label -> alarm times: each event at which the count over the window reaches at_least."""
    alarms = collections.defaultdict(list)
    seen = collections.defaultdict(collections.deque)
    totals = collections.Counter()
    for t, label, page, count in events:
        k = (label, page) if key == "page" else label
        q = seen[k]
        q.append((t, count))
        totals[k] += count
        while q and q[0][0] <= t - window:
            totals[k] -= q.popleft()[1]
        if totals[k] >= at_least:
            alarms[label].append(t)
    return alarms


def in_window(times, start, end):
    return [t for t in times if start <= t < end]


def caught(alarm_times, failure):
    return failure is not None and any(failure - LEAD_MAX <= a <= failure - LEAD_MIN for a in alarm_times)


class Score:
    def __init__(self):
        self.tp = self.fp = self.fn = 0

    def add(self, alarm_times, failure):
        hit = caught(alarm_times, failure)
        if hit:
            self.tp += 1
        elif alarm_times:
            self.fp += 1
        if failure is not None and not hit:
            self.fn += 1

    def figures(self):
        p = self.tp / (self.tp + self.fp) if self.tp + self.fp else 0.0
        r = self.tp / (self.tp + self.fn) if self.tp + self.fn else 0.0
        f1 = 2 * p * r / (p + r) if p + r else 0.0
        return p, r, f1


def quorvel_predictions(args, db_path):
    r = subprocess.run([args.with_dmi_table, args.table, args.quorvel, "--errors", "--ras-db", db_path, "--replay"],
                       capture_output=True, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"quorvel --replay on {db_path}: exit {r.returncode}: {r.stderr.decode(errors='replace')}")
    out = {}
    for line in r.stdout.decode().splitlines():
        d = json.loads(line)
        out[d["label"]] = d
    return out


def score(args):
    with open(os.path.join(args.logs, "truth.json")) as f:
        truth = json.load(f)
    scores = {"quorvel": Score(), **{name: Score() for name, *_ in RULES}}
    by_mode = collections.defaultdict(lambda: [0, 0])  # mode -> [modules, failures]
    caught_by_mode = collections.Counter()
    for name, modules in sorted(truth["machines"].items()):
        path = os.path.join(args.logs, name)
        events = events_of(path)
        predicted = quorvel_predictions(args, path)
        rules = {rule: rule_alarms(events, key, n, window) for rule, key, n, window in RULES}
        start, end = truth["start"], truth["end"]
        for label, m in modules.items():
            # A failure before the window was mended before it.
            failure = m["failure"] if m["failure"] is not None and start <= m["failure"] < end else None
            by_mode[m["mode"]][0] += 1
            by_mode[m["mode"]][1] += failure is not None
            q = predicted.get(label, {}).get("predicted")
            # Only what the window sees: a module predicted before it began
            # was told of then (an early alarm, not this window's).
            alarms = in_window([q] if q is not None else [], start, end)
            scores["quorvel"].add(alarms, failure)
            caught_by_mode[m["mode"]] += caught(alarms, failure)
            for rule in rules:
                scores[rule].add(in_window(rules[rule].get(label, []), start, end), failure)
    return scores, by_mode, caught_by_mode


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("logs")
    ap.add_argument("--quorvel", required=True)
    ap.add_argument("--with-dmi-table", required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("--json", action="store_true", help="the figures as one JSON object")
    args = ap.parse_args()
    scores, by_mode, caught_by_mode = score(args)
    if args.json:
        print(json.dumps({name: dict(zip(("precision", "recall", "f1"), s.figures()), tp=s.tp, fp=s.fp, fn=s.fn)
                          for name, s in scores.items()}))
        return
    print("| rule | caught | false alarms | missed | precision | recall | F1 |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, s in scores.items():
        p, r, f1 = s.figures()
        print(f"| {name} | {s.tp} | {s.fp} | {s.fn} | {p:.3f} | {r:.3f} | {f1:.3f} |")
    print()
    print("| fault mode | modules | failures | caught by quorvel |")
    print("|---|---:|---:|---:|")
    for mode, (n, failed) in sorted(by_mode.items()):
        print(f"| {mode} | {n} | {failed} | {caught_by_mode[mode]} |")


if __name__ == "__main__":
    main()
