#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""rasdaemon loses nothing to quorvel. A writer that behaves as rasdaemon's
(one autocommit INSERT every 2 ms, no busy timeout, sqlite's rollback
journal) runs for 20 s on a database of ROWS rows at rasdaemon's own path,
while the timer's command (quorvel --prometheus --state), caught up with
the history, runs every 100 ms. No insert may fail; every run must end
cleanly; and across the runs, every row committed is counted exactly
once, none invented.

    check_writer.py QUORVEL WITH_DMI_TABLE TABLE ROWS [SECONDS]

Runs itself in a private mount namespace (a user namespace of its own
where not root), with a fresh tmpfs over /var/lib; exits 77 where none
can be made."""

import json
import os
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "prediction"))
import rasdaemon_db  # noqa: E402

DB = "/var/lib/rasdaemon/ras-mc_event.db"
STATE = "/var/lib/quorvel"
PROM = "/var/lib/quorvel.prom"
T0 = 1767225600


def writer(seconds):
    """rasdaemon's writer: prints how many inserts it committed and how many failed."""
    db = sqlite3.connect(DB, timeout=0, isolation_level=None)
    committed = failed = 0
    errors = set()
    end = time.monotonic() + seconds
    i = 0
    next_at = time.monotonic()
    while time.monotonic() < end:
        i += 1
        try:
            db.execute(rasdaemon_db.INSERT, rasdaemon_db.row_values(
                T0 + 10_000_000 + i, 1, "A3", rasdaemon_db.skx_detail(0, 1, 2, i % 4096, i % 1024), i << 12))
            committed += 1
        except sqlite3.OperationalError as e:
            failed += 1
            errors.add(str(e))
        next_at += 0.002
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    db.close()
    print(json.dumps({"committed": committed, "failed": failed, "errors": sorted(errors)}))


def timer(with_table, table, quorvel):
    return subprocess.run([with_table, table, quorvel, "--prometheus", "--state", STATE, "--write", PROM],
                          capture_output=True, timeout=120)


def events_counted():
    with open(PROM) as f:
        values = dict(line.rsplit(" ", 1) for line in f.read().splitlines() if line and not line.startswith("#"))
    return int(values["quorvel_memory_events_total"]), int(values["quorvel_memory_events_bad_rows_total"])


def inside(quorvel, with_table, table, rows, seconds):
    subprocess.run(["mount", "-t", "tmpfs", "none", "/var/lib"], check=True)
    os.makedirs(os.path.dirname(DB))
    db = rasdaemon_db.create(DB)
    db.execute("BEGIN")
    db.executemany(rasdaemon_db.INSERT, (rasdaemon_db.row_values(
        T0 + i, 1, "A1", rasdaemon_db.skx_detail(0, 1, 2, 5, 7), i << 12) for i in range(rows)))
    db.execute("COMMIT")
    db.close()
    # The timer has read the database's history, as on a machine where it
    # has run since rasdaemon began (the first runs read it, a bounded
    # number of rows each).
    for _ in range(1 + rows // 100000):
        r = timer(with_table, table, quorvel)
        if r.returncode != 0:
            print(f"FAIL: the timer's run before the writer: exit {r.returncode} {r.stderr!r}")
            return 1
    w = subprocess.Popen([sys.executable, __file__, "--writer", str(seconds)], stdout=subprocess.PIPE)
    runs = unsettled = 0
    bad = []
    started = time.monotonic()
    while w.poll() is None:
        tick = time.monotonic()
        # The timer's own command reads the database at rasdaemon's path.
        r = timer(with_table, table, quorvel)
        runs += 1
        err = r.stderr.decode(errors="replace")
        if "rasdaemon kept writing" in err:
            unsettled += 1
        if r.returncode != 0:
            bad.append((r.returncode, err))
        time.sleep(max(0.0, 0.1 - (time.monotonic() - tick)))
    result = json.loads(w.stdout.read().decode())
    elapsed = time.monotonic() - started
    # The writer has stopped: the runs read on until no row waits.
    for _ in range(1 + rows // 100000):
        r = timer(with_table, table, quorvel)
        if r.returncode != 0:
            bad.append((r.returncode, r.stderr.decode(errors="replace")))
    total, bad_rows = events_counted()
    print(f"{rows} rows: {runs} runs in {elapsed:.1f} s ({unsettled} left rows for the next run while rasdaemon "
          f"wrote); writer committed {result['committed']}, failed {result['failed']} {result['errors']}; "
          f"counted {total}")
    ok = True
    if result["failed"]:
        print("FAIL: the reader made rasdaemon's writer lose inserts")
        ok = False
    if bad:
        print(f"FAIL: runs that did not end cleanly: {bad[:3]}")
        ok = False
    if total != rows + result["committed"] or bad_rows:
        print(f"FAIL: counted {total} events ({bad_rows} bad rows), not the {rows + result['committed']} written")
        ok = False
    if runs < 5:
        print("FAIL: too few runs to prove anything")
        ok = False
    return 0 if ok else 1


def main():
    if sys.argv[1:2] == ["--writer"]:
        writer(float(sys.argv[2]))
        return 0
    if sys.argv[1:2] == ["--inside"]:
        return inside(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), float(sys.argv[6]))
    quorvel, with_table, table, rows = sys.argv[1:5]
    seconds = sys.argv[5] if len(sys.argv) > 5 else "20"
    ns = ["unshare", "--mount", "--propagation", "private"]
    if os.getuid() != 0:
        ns = ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]
    probe = subprocess.run([*ns, "mount", "-t", "tmpfs", "none", "/var/lib"], capture_output=True)
    if probe.returncode != 0:
        print(f"no private mount namespace here: {probe.stderr.decode(errors='replace').strip()}")
        return 77
    return subprocess.run([*ns, sys.executable, __file__, "--inside", os.path.abspath(quorvel),
                           os.path.abspath(with_table), os.path.abspath(table), rows, seconds]).returncode


if __name__ == "__main__":
    sys.exit(main())
