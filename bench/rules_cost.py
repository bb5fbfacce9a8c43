#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the mixin's rules cost a Prometheus (or any ruler that asks it) per
machine: M 16-slot servers with memory error counters, their series as the
real command writes them with a state, over DAYS of history at each scrape
interval, backfilled with promtool and loaded into a real Prometheus. Each
rule's expression is then evaluated once at the history's end with query
statistics (stats=all), and the samples it touched and its evaluation time
are printed, per machine and per minute of a 60 s group interval. A
recorded series a rule reads is replaced by its own expression, so the
figures are an upper bound. A measurement, not a test.

    bench/rules_cost.py [--machines 4] [--days 7] [--scrapes 60,15] [--build build/dev]"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
GROUP_INTERVAL_S = 60
GOAL = 2000  # samples per 16-slot machine per minute


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit(f"{argv[0]}: exit {r.returncode}: {r.stderr[-2000:]}")
    return r.stdout


def machine_series(build, scratch):
    """[(name, labels, value)] of one 16-slot server: two runs of the
    command with one state, Intel's EDAC counters on its fitted slots."""
    sys.path.insert(0, os.path.join(TOP, "tests", "support"))
    import smbios_testing
    tree = {}
    for n in range(8):
        mc = tree.setdefault(f"mc{n // 4}", {"mc_name": "skx_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                                             "seconds_since_reset": 86400})
        socket, imc, ch = n // 4, n // 2 % 2, n % 2
        mc[f"dimm{n}"] = smbios_testing.dimm(f"CPU_SrcID#{socket}_MC#{imc}_Chan#{ch}_DIMM#0", 3)
    edac = smbios_testing.edac_tree(os.path.join(scratch, "edac"), tree)
    argv = [os.path.join(TOP, "tools", "with-dmi-table"), "--edac", edac,
            os.path.join(build, "tables", "intel-server-banks.dmi"), os.path.join(build, "cli", "quorvel"),
            "--prometheus", "--state", os.path.join(scratch, "state")]
    run(argv)
    return smbios_testing.parse_metrics(run(argv))


def openmetrics(path, series, machines, start, end, step):
    """The machines' history in OpenMetrics, a family at a time."""
    families = {}
    for name, labels, value in series:
        families.setdefault(name, []).append((labels, value))
    textfile = "/var/lib/prometheus/node-exporter/quorvel.prom"
    families["up"] = [({}, 1)]
    families["node_textfile_mtime_seconds"] = [({"file": textfile}, None)]
    stamps = range(start, end + 1, step)
    with open(path, "w") as f:
        for name, members in families.items():
            f.write(f"# TYPE {name} gauge\n")
            for m in range(machines):
                for labels, value in members:
                    ls = dict(labels, instance=f"m{m:05d}:9100", job="node")
                    text = ",".join(f'{k}="{v}"' for k, v in ls.items() if v != "")
                    for t in stamps:
                        v = t - t % 300 if value is None else value  # the timer writes every 5 minutes
                        f.write(f"{name}{{{text}}} {v} {t}\n")
        f.write("# EOF\n")


def rules(jsonnet):
    """(group, kind, name, expr) of every rule of the mixin."""
    out = []
    for field in ("prometheusRules", "prometheusAlerts"):
        doc = json.loads(run([jsonnet, "-J", os.path.join(TOP, "monitoring"), "-e",
                              f"(import 'mixin.libsonnet').{field}"]))
        for g in doc["groups"]:
            for r in g["rules"]:
                out.append((g["name"], "alert" if "alert" in r else "record", r.get("alert") or r["record"],
                            r["expr"]))
    return out


# What a rule that keeps its own past value reads of itself, stood in for
# by what reads as many samples: the history holds no recorded series.
SELF = {
    "instance_index:quorvel_memory_module_size_bytes:held":
        "max without (slot, bank) (quorvel_memory_module_size_bytes > 0)",
    "instance:quorvel_memory_textfile:served": "group without (file) (node_textfile_mtime_seconds)",
}


def inline(expr, records):
    """The expression with each recorded series it reads replaced by the
    expression that records it (a rule's own, by its stand-in)."""
    for name in sorted(records, key=len, reverse=True):
        if name in expr:
            body = SELF[name] if name in SELF and name in records[name] else records[name]
            expr = re.sub(re.escape(name) + r"\{[^}]*\}", lambda _: "(" + body.strip() + ")", expr)
    return expr


def get(url):
    with urllib.request.urlopen(url, timeout=300) as r:
        return json.loads(r.read().decode())


def measure(args, scrape_s, build, jsonnet, promtool, prometheus):
    scratch = tempfile.mkdtemp(prefix="quorvel-cost-")
    try:
        series = machine_series(build, scratch)
        end = int(time.time()) // 3600 * 3600 - 3600
        start = end - int(args.days * 86400)
        t0 = time.monotonic()
        data = os.path.join(scratch, "history.om")
        openmetrics(data, series, args.machines, start, end, scrape_s)
        tsdb = os.path.join(scratch, "tsdb")
        run([promtool, "tsdb", "create-blocks-from", "openmetrics", data, tsdb])
        os.unlink(data)
        built = time.monotonic() - t0
        port = 19090 + scrape_s
        config = os.path.join(scratch, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global: {}\n")
        prom = subprocess.Popen([prometheus, f"--config.file={config}", f"--storage.tsdb.path={tsdb}",
                                 "--storage.tsdb.retention.time=3650d", f"--web.listen-address=127.0.0.1:{port}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            web = f"http://127.0.0.1:{port}"
            for _ in range(600):
                try:
                    if get(f"{web}/api/v1/query?query=count(up)&time={end}")["data"]["result"]:
                        break
                except OSError:
                    pass
                time.sleep(0.5)
            all_rules = rules(jsonnet)
            records = {name: expr for _, kind, name, expr in all_rules if kind == "record"}
            total = 0.0
            print(f"\n{args.machines} machines of {len(series)} series, {args.days:g} days at a {scrape_s} s scrape "
                  f"({built:.0f} s to build); per machine, a {GROUP_INTERVAL_S} s group interval:")
            print(f"{'rule':58} {'samples/min':>12} {'eval ms':>8}")
            for group, kind, name, expr in all_rules:
                q = urllib.parse.urlencode({"query": inline(expr, records), "time": end, "stats": "all"})
                try:
                    stats = get(f"{web}/api/v1/query?{q}")["data"]["stats"]
                except urllib.error.HTTPError as e:
                    sys.exit(f"{name}: {e.read().decode()}\n{inline(expr, records)}")
                touched = stats["samples"]["totalQueryableSamples"] / args.machines * 60 / GROUP_INTERVAL_S
                total += touched
                print(f"{name:58} {touched:12.1f} {stats['timings']['evalTotalTime'] * 1000:8.2f}")
            print(f"{'all rules':58} {total:12.1f}   goal {GOAL}: {'met' if total <= GOAL else 'NOT met'}")
            return total
        finally:
            prom.terminate()
            prom.wait(timeout=30)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--machines", type=int, default=4)
    ap.add_argument("--days", type=float, default=7)
    ap.add_argument("--scrapes", default="60,15", help="scrape intervals in seconds")
    ap.add_argument("--build", default=os.path.join(TOP, "build", "dev"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tools = [shutil.which(t) or f"/usr/bin/{t}" for t in ("jsonnet", "promtool", "prometheus")]
    for t in tools:
        if not os.path.exists(t):
            sys.exit(f"{t} not found (Debian: jsonnet, prometheus)")
    worst = max(measure(args, int(s), build, *tools) for s in args.scrapes.split(","))
    sys.exit(0 if worst <= GOAL else 1)


if __name__ == "__main__":
    main()
