#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Field-like memory error logs: rasdaemon databases of corrected error
events from modules with faults of each mode, some of which fail, and the
failures (the tickets) beside them.

    make_error_logs.py OUT [--machines N] [--seed S] [--schema debian12|current]

writes OUT/machine-NNNN.db (one per machine, MODULES modules each, labelled
as the slots of the 48-slot test server) and OUT/truth.json: per database,
per label, the module's fault mode and its failure time (null: none).

Every figure the model takes is in PARAMETERS below, with its source. None
is fitted to field logs: the public samples carry no licence, and an
independent check on real data is held back."""

import argparse
import json
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rasdaemon_db  # noqa: E402

DAY = 86400
START = 1767225600  # the scored window's start: 2026-01-01 00:00:00 UTC

PARAMETERS = {
    # The logs: rasdaemon's database holds history_days before the
    # window that is scored, and the window's horizon_days.
    "history_days": 60,
    "horizon_days": 90,
    # Faults begin at any time over a module's service so far (onsets
    # spread evenly over these days before the window's end): a benign
    # fault seen long ago was alarmed on long ago, and only new faults
    # alarm in the window, as in a fleet that has run for years.
    "service_days": 730,
    # The faults behind modules with corrected errors (Sridharan and
    # Liberty, "A Study of DRAM Failures in the Field", SC 2012, Table 2,
    # rounded): single-bit about half, single-row about 13%, single-column
    # about 10%, single-bank about 11%, multi-bank and multi-rank a few
    # percent each; "transient" stands for modules whose errors are only
    # transient (the same study's transient share of faults).
    "fault_mix": {"cell": 0.50, "row": 0.13, "column": 0.10, "bank": 0.11, "multi_bank": 0.04, "multi_rank": 0.05,
                  "transient": 0.07},
    # The share of each mode's faults that end in the module's failure.
    # An assumption after Beigi et al., "A Systematic Study of DDR4 DRAM
    # Faults in the Field" (HPCA 2023): faults spanning rows, columns,
    # banks or devices precede uncorrectable errors; single-cell faults
    # rarely do. Together with the mix it gives about 0.5% of the modules
    # with corrected errors failing per month (printed by each run), the
    # share the cloud fleets' competition data (2021, 2025) give.
    "failing_share": {"transient": 0.005, "cell": 0.01, "row": 0.12, "column": 0.3, "bank": 0.15, "multi_bank": 0.3,
                      "multi_rank": 0.4},
    # A failing fault starts as a single cell and spreads to its mode this
    # many days before the failure ("likely to fail within days", with "a
    # few dozen errors first, or only two"); it was a cell for seed_days
    # before that.
    "spread_days": (0.5, 6.0),
    "seed_days": (2, 30),
    # Errors per day of an active fault: log-normal, this median by mode
    # and sigma; the field studies' error counts are heavy-tailed (a few
    # modules log most errors: Schroeder et al., "DRAM Errors in the Wild",
    # SIGMETRICS 2009).
    "rate_median": {"cell": 0.4, "row": 0.6, "column": 0.5, "bank": 0.6, "multi_bank": 0.8, "multi_rank": 0.8},
    "rate_sigma": 1.2,
    # A spreading fault's errors per day: "a few dozen" over its last days.
    "spreading_rate_median": 8.0,
    "spreading_rate_sigma": 1.0,
    # The weak cells of a fault wider than a row or a column, where its
    # errors recur (a hard fault fails the same cells again as they are
    # read): this many, drawn from its rows and columns.
    "weak_cells": (8, 64),
    # Benign heavy hitters: single cells that log thousands of errors and
    # never fail (one real module logged 9,440 on one cell).
    "heavy_hitter_share": 0.05,
    "heavy_hitter_rate": 100.0,
    # Bursts (12 to 40 errors 1 to 5 s apart): the chance per active day,
    # for a heavy hitter, for a spreading fault, and for any other.
    "burst_chance": {"heavy": 0.3, "spreading": 0.15, "other": 0.002},
    # Transient errors on every module, at random cells (a background of
    # single-event upsets).
    "transient_per_day": 1 / 60,
}

GEOMETRY = {"ranks": 2, "bank_groups": 4, "banks": 4, "rows": 65536, "columns": 1024, "chips": 18}
LABELS = [f"{side}{n}" for side in "AB" for n in range(1, 9)]  # the fitted slots of the 48-slot server
ZONES = [0, 3600, -5 * 3600, 19800]


class Fault:
    """Where a fault's errors fall: a fixed place, and the spread its mode allows."""

    def __init__(self, rng, mode):
        g = GEOMETRY
        self.mode = mode
        self.rank = rng.randrange(g["ranks"])
        self.group = rng.randrange(g["bank_groups"])
        self.bank = rng.randrange(g["banks"])
        self.row = rng.randrange(g["rows"])
        self.column = rng.randrange(g["columns"])
        self.chip = rng.randrange(g["chips"])
        self.rows = [rng.randrange(g["rows"]) for _ in range(rng.choice((16, 64, 256)))]
        self.columns = [rng.randrange(g["columns"]) for _ in range(rng.choice((8, 32, 64)))]
        self.banks = [(rng.randrange(g["bank_groups"]), rng.randrange(g["banks"])) for _ in range(rng.randint(2, 8))]
        ranks = list(range(g["ranks"]))
        self.weak = [(rng.choice(ranks), *rng.choice(self.banks), rng.choice(self.rows), rng.choice(self.columns))
                     for _ in range(rng.randint(*PARAMETERS["weak_cells"]))]

    def seed(self):
        return (self.rank, self.group, self.bank, self.row, self.column, self.chip)

    def place(self, rng):
        m = self.mode
        if m == "cell":
            return self.seed()
        if m == "row":
            return (self.rank, self.group, self.bank, self.row, rng.choice(self.columns), self.chip)
        if m == "column":
            return (self.rank, self.group, self.bank, rng.choice(self.rows), self.column, self.chip)
        rank, group, bank, row, column = rng.choice(self.weak)
        if m == "bank":
            return (self.rank, self.group, self.bank, row, column, self.chip)
        if m == "multi_bank":
            return (self.rank, group, bank, row, column, self.chip)
        # multi_rank: two ranks, on two devices
        return (rank, group, bank, row, column, self.chip + rank)


def random_place(rng):
    g = GEOMETRY
    return (rng.randrange(g["ranks"]), rng.randrange(g["bank_groups"]), rng.randrange(g["banks"]),
            rng.randrange(g["rows"]), rng.randrange(g["columns"]), rng.randrange(g["chips"]))


def poisson(rng, mean):
    if mean > 50:
        return max(0, int(rng.gauss(mean, math.sqrt(mean)) + 0.5))
    n, p, limit = 0, 1.0, math.exp(-mean)
    while True:
        p *= rng.random()
        if p <= limit:
            return n
        n += 1


def errors_between(rng, out, t0, t1, rate_per_day, place, burst_chance):
    """Errors of a fault active from t0 to t1 at `rate_per_day`, day by day."""
    t = t0
    while t < t1:
        day_end = min(t1, t + DAY)
        span = day_end - t
        for _ in range(poisson(rng, rate_per_day * span / DAY)):
            out.append((rng.uniform(t, day_end), place(rng)))
        if rng.random() < burst_chance * span / DAY:
            at, where = rng.uniform(t, day_end), place(rng)
            for _ in range(rng.randint(12, 40)):
                out.append((at, where))
                at += rng.uniform(1, 5)
        t = day_end


def module_errors(rng, mode, begin, end):
    """(events [(time, place)], failure time or None) of one module whose
    logs run from `begin` to `end` (times from the window's start); None
    where the module failed before the logs begin (it was replaced)."""
    p = PARAMETERS
    events = []
    for _ in range(poisson(rng, p["transient_per_day"] * (end - begin) / DAY)):
        events.append((rng.uniform(begin, end), random_place(rng)))
    onset = rng.uniform(end - p["service_days"] * DAY, end)
    fails = rng.random() < p["failing_share"][mode]
    if mode == "transient":
        failure = onset + rng.uniform(*p["seed_days"]) * DAY if fails else None
        if failure is not None and failure < begin:
            return None
        return [e for e in events if failure is None or e[0] < failure], failure
    fault = Fault(rng, mode)
    heavy = mode == "cell" and rng.random() < p["heavy_hitter_share"]
    rate = p["heavy_hitter_rate"] if heavy else rng.lognormvariate(math.log(p["rate_median"][mode]), p["rate_sigma"])
    bursts = p["burst_chance"]
    if not fails:
        errors_between(rng, events, max(begin, onset), end, rate, fault.place, bursts["heavy" if heavy else "other"])
        return events, None
    spread = onset + rng.uniform(*p["seed_days"]) * DAY
    failure = spread + rng.uniform(*p["spread_days"]) * DAY
    if failure < begin:
        return None
    errors_between(rng, events, max(begin, onset), max(begin, spread), rate, lambda _r: fault.seed(), bursts["other"])
    spreading = rng.lognormvariate(math.log(p["spreading_rate_median"]), p["spreading_rate_sigma"])
    errors_between(rng, events, max(begin, spread), failure, spreading, fault.place, bursts["spreading"])
    return [e for e in events if e[0] < failure], failure


def address(place):
    rank, group, bank, row, column, _chip = place
    g = GEOMETRY
    return ((((rank * g["bank_groups"] + group) * g["banks"] + bank) * g["rows"] + row) * g["columns"] + column) * 8


def write_machine(path, rng, schema):
    modes = list(PARAMETERS["fault_mix"])
    weights = [PARAMETERS["fault_mix"][m] for m in modes]
    zone = rng.choice(ZONES)
    cper = rng.random() < 0.3  # firmware-first machines, whose events name the device
    truth = {}
    rows = []
    begin = -PARAMETERS["history_days"] * DAY
    end = PARAMETERS["horizon_days"] * DAY
    for label in LABELS:
        # A module that failed before the logs began was replaced: its
        # slot holds another, with a fault of its own.
        made = None
        while made is None:
            mode = rng.choices(modes, weights)[0]
            made = module_errors(rng, mode, begin, end)
        events, failure = made
        truth[label] = {"mode": mode, "failure": None if failure is None else int(START + failure)}
        for t, place in events:
            rank, group, bank, row, column, chip = place
            detail = (rasdaemon_db.cper_detail(rank, group * 4 + bank, row, column, chip) if cper
                      else rasdaemon_db.skx_detail(rank, group, bank, row, column))
            rows.append((int(START + t), label, detail, address(place)))
    rows.sort(key=lambda r: r[0])
    if os.path.exists(path):
        os.remove(path)
    db = rasdaemon_db.create(path, schema)
    db.execute("BEGIN")
    db.executemany(rasdaemon_db.INSERT,
                   (rasdaemon_db.row_values(t, 1, label, detail, addr, zone) for t, label, detail, addr in rows))
    db.execute("COMMIT")
    db.close()
    return truth, len(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--machines", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--schema", choices=sorted(rasdaemon_db.SCHEMAS), default="debian12")
    ap.add_argument("--set", action="append", default=[], metavar="NAME=JSON",
                    help="another value for one of PARAMETERS, to see what it changes")
    a = ap.parse_args()
    for setting in a.set:
        name, _, value = setting.partition("=")
        if name not in PARAMETERS:
            ap.error(f"no such parameter: {name}")
        PARAMETERS[name] = json.loads(value)
    os.makedirs(a.out, exist_ok=True)
    rng = random.Random(a.seed)
    truth = {}
    events = 0
    end = START + PARAMETERS["horizon_days"] * DAY
    for i in range(a.machines):
        name = f"machine-{i:04d}.db"
        truth[name], n = write_machine(os.path.join(a.out, name), rng, a.schema)
        events += n
    with open(os.path.join(a.out, "truth.json"), "w") as f:
        json.dump({"start": START, "end": START + PARAMETERS["horizon_days"] * DAY, "parameters": PARAMETERS,
                   "machines": truth}, f, indent=1)
    failures = sum(1 for m in truth.values() for v in m.values()
                   if v["failure"] is not None and START <= v["failure"] < end)
    modules = a.machines * len(LABELS)
    monthly = failures / modules / (PARAMETERS["horizon_days"] / 30) if modules else 0.0
    print(f"{a.machines} machines, {modules} modules, {events} events, {failures} failures in the window "
          f"({monthly:.2%} of the modules per month)")


if __name__ == "__main__":
    main()
