#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What reading rasdaemon's database adds to the timer's run: the command's
`--prometheus --state` on the 48-slot server, with a database of ROWS rows
that gained NEW rows since the last run, against the same run with no
database. Medians of RUNS runs each, interleaved. A measurement, not a test.

    bench/events_cost.py [BUILD_DIR] [ROWS] [NEW] [RUNS]   (build/dev, 1000000, 1000, 30)"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "prediction"))
import rasdaemon_db  # noqa: E402

T0 = 1767225600


def rows(db, start, count):
    db.execute("BEGIN")
    db.executemany(rasdaemon_db.INSERT, (rasdaemon_db.row_values(
        T0 + i, 1, f"A{i % 8 + 1}", rasdaemon_db.skx_detail(0, 1, 2, i % 5000, i % 7), i << 12)
        for i in range(start, start + count)))
    db.execute("COMMIT")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "dev")
    total, new, runs = (int(a) for a in (sys.argv[2:5] + ["1000000", "1000", "30"][len(sys.argv[2:5]):]))
    cli = os.path.join(build, "cli", "quorvel")
    table = os.path.join(build, "tables", "server-2s-48slot.dmi")
    if not os.path.exists(table):
        table = os.path.join(HERE, "..", "build", "dev", "tables", "server-2s-48slot.dmi")
    with_table = os.path.join(HERE, "..", "tools", "with-dmi-table")
    scratch = tempfile.mkdtemp(prefix="quorvel-events-cost-")
    try:
        path = os.path.join(scratch, "ras-mc_event.db")
        db = rasdaemon_db.create(path)
        rows(db, 0, total)

        def run(state, ras):
            started = time.perf_counter()
            subprocess.run([with_table, table, cli, "--prometheus", "--state", os.path.join(scratch, state),
                            "--ras-db", ras], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            return time.perf_counter() - started

        # The timer has caught up with the database's history.
        while True:
            run("with", path)
            with open(os.path.join(scratch, "with", "events.json")) as f:
                if f'"last_id":{total}' in f.read():
                    break
        run("without", os.path.join(scratch, "none.db"))
        with_db, without = [], []
        written = total
        for _ in range(runs):
            rows(db, written, new)
            written += new
            with_db.append(run("with", path))
            without.append(run("without", os.path.join(scratch, "none.db")))
        db.close()
        a, b = statistics.median(with_db) * 1000, statistics.median(without) * 1000
        print(f"{total} rows, {new} new per run: {a:.2f} ms with the database, {b:.2f} ms without: "
              f"{a - b:+.2f} ms (medians of {runs}, the run through with-dmi-table)")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
