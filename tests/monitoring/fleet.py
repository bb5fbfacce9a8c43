# SPDX-License-Identifier: MIT
"""What the rule tests and the simulated fleet share: variants of a
firmware table, the command's metrics for a table, parsing them, and the
alerts the mixin must raise for a machine, computed from its own series.

The environment names the command (QUORVEL_CLI), tools/with-dmi-table
(QUORVEL_WITH_DMI_TABLE), the generated tables (QUORVEL_TABLES) and the
rendered rules (QUORVEL_RULES_DIR)."""

import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import smbios_testing  # noqa: E402

CLI = os.environ.get("QUORVEL_CLI", "")
WITH = os.environ.get("QUORVEL_WITH_DMI_TABLE", "")
TABLES = os.environ.get("QUORVEL_TABLES", "")
RULES_DIR = os.environ.get("QUORVEL_RULES_DIR", "")
SKIP = 77

LOOKBACK_MINUTES = 7 * 24 * 60
CORRECTED_ERRORS_MAX = 10  # within the window, which holds every test's change
KERNEL_SHARE_MIN = 0.85
STALE_AFTER_SECONDS = 3 * 3600


Skip = unittest.SkipTest


def devices(table):
    """(offset, Length) of each memory device of a table."""
    return [(s.at, len(s.area)) for s, _ in smbios_testing.memory_devices(table)[0]]


def with_device(table, index, size_mb=None, configured_mts=None, part_char=None):
    """The table with memory device `index` changed: its size (0 empties
    the slot), its configured speed, or the last character of its part
    number (same length, so nothing else moves)."""
    b = bytearray(table)
    at, length = devices(table)[index]
    if size_mb is not None:
        struct.pack_into("<H", b, at + 0x0C, size_mb)
    if configured_mts is not None and length >= 0x22:
        struct.pack_into("<H", b, at + 0x20, configured_mts)
    if part_char is not None:
        number = b[at + 0x1A]
        s = at + length
        for _ in range(number - 1):
            s = b.index(b"\0", s) + 1
        e = b.index(b"\0", s)
        b[e - 1] = ord(part_char)
    return bytes(b)


def metrics(how, *extra):
    """The command's metrics under with-dmi-table `how` (a list), printed
    or, with `--write FILE` in `extra`, written. Exit 3 (the table not
    read) is an answer like 0."""
    r = subprocess.run([WITH, *how, CLI, "--prometheus", *extra], capture_output=True, timeout=60)
    if r.returncode == SKIP:
        raise Skip(r.stderr.decode(errors="replace").strip())
    if r.returncode not in (0, 3):
        raise AssertionError(f"quorvel --prometheus {' '.join(extra)}: exit {r.returncode}: {r.stderr!r}")
    return r.stdout.decode()


def table_metrics(table_bytes, scratch, name):
    path = os.path.join(scratch, name + ".dmi")
    with open(path, "wb") as f:
        f.write(table_bytes)
    return metrics([path])


def parse(text):
    """{(name, ((label, value), ...)): value} of a text exposition, without
    the labels whose value is empty: to Prometheus they are no labels."""
    return {(n, tuple((k, x) for k, x in ls.items() if x)): v for n, ls, v in smbios_testing.parse_metrics(text)}


# The labels this version added to what the one before wrote: the bank on
# every slot series, the kind on the info series.
NEW_LABELS = ("bank", "ecc", "type_detail", "rank", "technology", "asset_tag")


def as_older_version(text):
    """A metrics text as the version before wrote it."""
    return re.sub(r',(%s)="(?:[^"\\]|\\.)*"' % "|".join(NEW_LABELS), "", text)


def of(series, name):
    """{labels dict as a tuple: value} of one family."""
    return {ls: v for (n, ls), v in series.items() if n == name}


def expected_alerts(before, after, mtime_age, minutes_after):
    """{(alertname, ((label, value), ...))} that must fire on a machine
    whose series were `before` and then `after` (parsed, without the machine
    labels), its file `mtime_age` seconds old, long after the change."""
    fire = set()

    def get(s, n):
        return of(s, n) if s else {}

    cut = any(v == 1 for v in get(after, "quorvel_memory_report_truncated").values())
    size_before = get(before, "quorvel_memory_module_size_bytes")
    size_after = get(after, "quorvel_memory_module_size_bytes")
    # A slot is its index: its other labels may change (an upgrade).
    held = {dict(ls)["index"]: v for ls, v in size_before.items()}
    if not cut and minutes_after < LOOKBACK_MINUTES:
        for ls, v in size_after.items():
            if v == 0 and held.get(dict(ls)["index"], 0) > 0:
                fire.add(("QuorvelMemoryModuleMissing", ls))
        if size_after and sum(size_after.values()) < sum(size_before.values()):
            fire.add(("QuorvelMemoryCapacityDropped", ()))
    for ls, v in get(after, "quorvel_memory_table_read_error_info").items():
        if dict(ls)["reason"] != "no SMBIOS table":
            fire.add(("QuorvelMemoryTableUnreadable", ls))
    if mtime_age is not None and mtime_age > STALE_AFTER_SECONDS:
        fire.add(("QuorvelMemoryMetricsStale", ()))
    rated = get(after, "quorvel_memory_module_speed_transfers_per_second")
    part = {dict(ls)["index"]: dict(ls).get("part_number", "") for ls in get(after, "quorvel_memory_module_info")}
    for ls, v in get(after, "quorvel_memory_module_configured_speed_transfers_per_second").items():
        if ls in rated and v < rated[ls]:
            # An empty label is no label to Prometheus.
            extra = (("part_number", part[dict(ls)["index"]]),) if part[dict(ls)["index"]] else ()
            fire.add(("QuorvelMemoryModuleDownclocked", ls + extra))
    parts = {dict(ls).get("part_number", "") for ls in get(after, "quorvel_memory_module_info")}
    if len(parts) > 1:
        fire.add(("QuorvelMemoryModulesMixed", ()))
    ce_before = {dict(ls)["index"]: v for ls, v in get(before, "quorvel_memory_module_corrected_errors_total").items()}
    for ls, v in get(after, "quorvel_memory_module_corrected_errors_total").items():
        if v - ce_before.get(dict(ls)["index"], 0) > CORRECTED_ERRORS_MAX:
            fire.add(("QuorvelMemoryCorrectedErrorsRising", ls))
    for ls, v in get(after, "quorvel_memory_module_uncorrected_errors_total").items():
        if v > 0:
            fire.add(("QuorvelMemoryUncorrectedErrors", ls))
    free_before = get(before, "quorvel_memory_edac_unattributed_corrected_errors_total")
    free_ue = get(after, "quorvel_memory_edac_unattributed_uncorrected_errors_total")
    for ls, v in get(after, "quorvel_memory_edac_unattributed_corrected_errors_total").items():
        if v - free_before.get(ls, 0) > CORRECTED_ERRORS_MAX or free_ue.get(ls, 0) > 0:
            fire.add(("QuorvelMemoryErrorsUnattributed", ls))
    total = get(after, "quorvel_memory_total_bytes")
    if size_after and total:
        modules = sum(size_after.values())
        if modules > 0 and list(total.values())[0] / modules < KERNEL_SHARE_MIN:
            fire.add(("QuorvelMemoryKernelTotalLow", ()))
    return fire


# A simulated fleet: a node exporter per machine, each with a textfile
# folder of its own, and one Prometheus scraping them all, every process on
# 127.0.0.1 with a free port, bounded in time and stopped by stop().


tool = smbios_testing.tool


_taken = set()


def free_port():
    """A port free on 127.0.0.1 now, and not handed out before: the kernel
    may give a just-closed port again."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _taken:
            _taken.add(port)
            return port


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def render_mixin(out_dir, overrides):
    """The mixin rendered with `overrides` of its _config (a jsonnet object
    body), into out_dir's prometheus_alerts.yaml and prometheus_rules.yaml."""
    jsonnet = os.environ.get("QUORVEL_JSONNET") or tool("jsonnet", "jsonnet")
    mixin_dir = os.environ.get("QUORVEL_MIXIN_DIR", "")
    for kind, field in (("alerts", "prometheusAlerts"), ("rules", "prometheusRules")):
        code = f"std.manifestYamlDoc(((import 'mixin.libsonnet') + {{ _config+:: {{ {overrides} }} }}).{field})"
        r = subprocess.run([jsonnet, "-S", "-J", mixin_dir, "-e", code], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        with open(os.path.join(out_dir, f"prometheus_{kind}.yaml"), "w") as f:
            f.write(r.stdout)


class Fleet:
    def __init__(self, scratch, machines, rules_dir):
        self.scratch, self.names, self.rules_dir = scratch, list(machines), rules_dir
        self.exporter = tool("prometheus-node-exporter", "prometheus-node-exporter")
        self.prometheus_bin = tool("prometheus", "prometheus")
        self.procs, self.logs = [], []
        self.port, self.dir = {}, {}
        for name in self.names:
            d = os.path.join(scratch, "textfile", name)
            os.makedirs(d)
            os.chmod(d, 0o755)
            self.dir[name] = d

    def file(self, name):
        return os.path.join(self.dir[name], "quorvel.prom")

    def write(self, name, how, older=False):
        """The command writes the machine's file, as its timer would; as the
        version before would have written it, where `older`."""
        metrics(how, "--write", self.file(name))
        if older:
            with open(self.file(name)) as f:
                text = as_older_version(f.read())
            with open(self.file(name), "w") as f:
                f.write(text)

    def series(self, name):
        with open(self.file(name)) as f:
            return parse(f.read())

    def _start(self, argv, log):
        out = open(os.path.join(self.scratch, log), "w")
        self.logs.append(out)
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def start(self, scrape_interval="1s", deadline_s=120):
        for name in self.names:
            self.port[name] = free_port()
            self._start([self.exporter, f"--web.listen-address=127.0.0.1:{self.port[name]}",
                         "--collector.disable-defaults", "--collector.textfile",
                         f"--collector.textfile.directory={self.dir[name]}"], f"exporter-{name}.log")
        self.instance = {f"127.0.0.1:{self.port[n]}": n for n in self.names}
        config = {
            "global": {"scrape_interval": scrape_interval, "scrape_timeout": scrape_interval,
                       "evaluation_interval": scrape_interval},
            "rule_files": [os.path.join(self.rules_dir, "prometheus_alerts.yaml"),
                           os.path.join(self.rules_dir, "prometheus_rules.yaml")],
            "scrape_configs": [{"job_name": "node", "static_configs": [{"targets": sorted(self.instance)}]}],
        }
        path = os.path.join(self.scratch, "prometheus.yml")
        with open(path, "w") as f:
            json.dump(config, f)  # JSON is YAML
        self.web = f"http://127.0.0.1:{free_port()}"
        self.prom = self._start([self.prometheus_bin, f"--config.file={path}",
                                 f"--storage.tsdb.path={os.path.join(self.scratch, 'tsdb')}",
                                 f"--web.listen-address={self.web[len('http://'):]}"], "prometheus.log")
        end = time.monotonic() + deadline_s
        while True:
            try:
                if self.query("count(up == 1)") == [len(self.names)] and \
                        self.query("count(quorvel_memory_table_read_success)") == [len(self.names)]:
                    return
            except OSError:
                pass
            if self.prom.poll() is not None or time.monotonic() > end:
                raise AssertionError("the fleet did not come up: " + self.log("prometheus.log")[-3000:])
            time.sleep(0.25)

    def log(self, name):
        with open(os.path.join(self.scratch, name)) as f:
            return f.read()

    def query(self, q):
        data = json.loads(get(f"{self.web}/api/v1/query?" + urllib.parse.urlencode({"query": q})))
        return [float(r["value"][1]) for r in data["data"]["result"]]

    def firing(self):
        """{(alertname, machine, ((label, value), ...))} of the firing alerts."""
        out = set()
        for a in json.loads(get(f"{self.web}/api/v1/alerts"))["data"]["alerts"]:
            if a["state"] != "firing":
                continue
            ls = dict(a["labels"])
            machine = self.instance.get(ls.pop("instance", ""), "?")
            for k in ("alertname", "job", "severity", "file"):
                ls.pop(k, None)
            out.add((a["labels"]["alertname"], machine, tuple(sorted(ls.items()))))
        return out

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for f in self.logs:
            f.close()
