#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The simulated fleet of the monitoring tests at a larger size: a node
exporter per machine, each serving the file the real command wrote from a
table of its own, one Prometheus scraping them all and evaluating the
mixin. Prints the series per machine and bytes per file by table, the
scrape duration, the rule group's evaluation time and Prometheus' memory
per machine. A measurement, not a test.

    bench/fleet_scale.py [--machines 250] [--seconds 60] [--build build/dev]"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--machines", type=int, default=250)
    ap.add_argument("--seconds", type=float, default=60, help="how long the fleet runs before it is measured")
    ap.add_argument("--interval", default="1s", help="scrape and evaluation interval")
    ap.add_argument("--build", default=os.path.join(TOP, "build", "dev"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ.update(QUORVEL_CLI=os.path.join(build, "cli", "quorvel"),
                      QUORVEL_WITH_DMI_TABLE=os.path.join(TOP, "tools", "with-dmi-table"),
                      QUORVEL_TABLES=os.path.join(build, "tables"),
                      QUORVEL_SAMPLES=os.environ.get("QUORVEL_SAMPLES",
                                                     os.path.join(TOP, "..", "shared", "dmi-samples")))
    sys.path.insert(0, os.path.join(TOP, "tests", "monitoring"))
    import fleet
    import test_fleet

    machines = test_fleet.tables(args.machines)
    with tempfile.TemporaryDirectory(prefix="quorvel-fleet-bench-") as scratch:
        os.chmod(scratch, 0o755)
        f = fleet.Fleet(scratch, [n for n, _ in machines], os.path.join(build, "monitoring"))
        try:
            by_table = {}
            for name, path in machines:
                f.write(name, [path])
                size = os.path.getsize(f.file(name))
                by_table[os.path.basename(path)] = (len(f.series(name)), size)
            start = time.monotonic()
            f.start(scrape_interval=args.interval, deadline_s=300)
            up_s = time.monotonic() - start
            time.sleep(args.seconds)
            scrape = f.query('scrape_duration_seconds{job="node"}')
            wanted = ("process_resident_memory_bytes", "go_memstats_heap_inuse_bytes", "prometheus_tsdb_head_series ",
                      "prometheus_rule_group_last_duration_seconds")
            own = fleet.parse("\n".join(line for line in fleet.get(f.web + "/metrics").split("\n")
                                        if line.startswith(wanted)))
            rules = {dict(ls).get("rule_group", "").split(";")[-1]: v for (k, ls), v in own.items()
                     if k == "prometheus_rule_group_last_duration_seconds"}

            def value(n):
                return next(v for (k, _), v in own.items() if k == n)
        finally:
            f.stop()
    print(f"{args.machines} machines, scraped and evaluated every {args.interval}, measured after {args.seconds:.0f} s "
          f"(all up after {up_s:.1f} s)")
    print("series and bytes per file, by table:")
    for table, (series, size) in sorted(by_table.items(), key=lambda kv: -kv[1][1]):
        print(f"  {table:40} {series:5} series {size:7} bytes")
    series = [s for s, _ in by_table.values()]
    print(f"series per machine: median {statistics.median(series):.0f}, most {max(series)}")
    print(f"scrape duration: median {statistics.median(scrape) * 1e3:.2f} ms, most {max(scrape) * 1e3:.2f} ms")
    print("rule groups' last evaluation: " + ", ".join(f"{g} {v * 1e3:.2f} ms" for g, v in sorted(rules.items())))
    rss, heap, head = value("process_resident_memory_bytes"), value("go_memstats_heap_inuse_bytes"), \
        value("prometheus_tsdb_head_series")
    print(f"Prometheus: {head:.0f} head series, resident {rss / 2**20:.0f} MiB ({rss / args.machines / 2**10:.0f} KiB "
          f"per machine), heap in use {heap / 2**20:.0f} MiB ({heap / args.machines / 2**10:.0f} KiB per machine)")


if __name__ == "__main__":
    main()
