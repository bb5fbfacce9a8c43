# SPDX-License-Identifier: MIT
"""The mixin's rules under promtool, as Prometheus' own mixins test theirs:
`promtool check rules` on both rendered files, and `promtool test rules`
on input series that come from the real command. Each machine of the suite
is the command run through tools/with-dmi-table over a builder's table or
a variant of it (a module removed, one downclocked, mixed part numbers, the
table unreadable, no table, one past the report line's limit, a damaged one),
given an instance label and laid out over time: two hours as it was, then three as it became. Which alerts
must fire, with which labels and words, is computed from each machine's
own series; every alert has machines where it fires and machines where it
must not."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import fleet  # noqa: E402
import smbios_testing  # noqa: E402

BEFORE, AFTER = 120, 180  # minutes in each state, one sample a minute
EVAL = BEFORE + AFTER - 10  # long after the change: every "for" has run out
TEXTFILE = "/var/lib/prometheus/node-exporter/quorvel.prom"
JOB = "node"


def humanize1024(v):
    for unit in ("", "ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi"):
        if abs(v) < 1024 or unit == "Zi":
            return f"{v:.4g}{unit}"
        v /= 1024


def humanize_duration(seconds):
    s = int(seconds)
    d, h, m, s = s // 86400, s // 3600 % 24, s // 60 % 60, s % 60
    return (f"{d}d " if d else "") + f"{h}h {m}m {s}s"


def annotations(alert, machine, labels, before, after, age):
    """The summary and description the mixin's templates must render."""
    ls = dict(labels)
    slot, index = ls.get("slot"), ls.get("index")
    key = tuple((k, ls[k]) for k in ("index", "slot", "bank") if k in ls)
    place = (ls["bank"] + " / " if ls.get("bank") else "") + (slot or "")

    def info(s):
        return {dict(k)["index"]: dict(k) for k in fleet.of(s, "quorvel_memory_module_info")} if s else {}

    if alert == "QuorvelMemoryModuleMissing":
        was = max([v for k, v in fleet.of(before, "quorvel_memory_module_size_bytes").items()
                   if dict(k)["index"] == index] + [0])
        part = info(before).get(index, {}).get("part_number")
        return {"summary": f"Memory module missing from slot {place} of {machine}",
                "description": f"Slot {place} (index {index}) of {machine} reads empty, but held a module of "
                               f"{humanize1024(was)}B within the last 7d"
                               + (f" (part number {part})" if part is not None else "")
                               + ". The module was removed, or failed at boot: check it and its slot."}
    if alert == "QuorvelMemoryCapacityDropped":
        lost = sum(fleet.of(before, "quorvel_memory_module_size_bytes").values()) - \
            sum(fleet.of(after, "quorvel_memory_module_size_bytes").values())
        return {"summary": f"Memory capacity dropped on {machine}",
                "description": f"The memory modules of {machine} hold {humanize1024(lost)}B less than at their "
                               "most within the last 7d: a module was removed or is no longer seen. Run quorvel "
                               "on the machine to see which slot."}
    if alert == "QuorvelMemoryTableUnreadable":
        return {"summary": f"The memory slots of {machine} cannot be read",
                "description": f"quorvel cannot read the firmware table of {machine}: {ls['reason']}. Its memory "
                               "modules are not watched until it can (quorvel-textfile.service runs as root)."}
    if alert == "QuorvelMemoryMetricsStale":
        return {"summary": f"quorvel's memory metrics on {machine} are stale",
                "description": f"{TEXTFILE} on {machine} was last written {humanize_duration(age)} ago; "
                               "quorvel-textfile.timer writes it every 5 minutes. See systemctl status "
                               "quorvel-textfile.timer and journalctl -u quorvel-textfile.service."}
    if alert == "QuorvelMemoryModuleDownclocked":
        conf = fleet.of(after, "quorvel_memory_module_configured_speed_transfers_per_second")[key] / 1e6
        rated = fleet.of(after, "quorvel_memory_module_speed_transfers_per_second")[key] / 1e6
        part = ls.get("part_number", "")
        return {"summary": f"Memory module in slot {place} of {machine} runs below its rated speed",
                "description": f"Slot {place} (index {index}) of {machine} runs at {conf:.0f} MT/s, rated "
                               f"{rated:.0f} MT/s" + (f" (part number {part})" if part else "") +
                               ". Mixed modules, a board or processor limit, or a firmware setting slow it."}
    if alert == "QuorvelMemoryModulesMixed":
        counts = {}
        for module in info(after).values():
            counts[module["part_number"]] = counts.get(module["part_number"], 0) + 1
        parts = "".join(f" {p} ({n})" for p, n in sorted(counts.items()))
        return {"summary": f"Mixed memory modules in {machine}",
                "description": f"The fitted modules of {machine} carry {len(counts)} part numbers:{parts}. Mixed "
                               "modules run at the speed and timings of the slowest."}
    if alert == "QuorvelMemoryCorrectedErrorsRising":
        ce = fleet.of(after, "quorvel_memory_module_corrected_errors_total")[key + (("match", ls["match"]),)]
        was = max([v for k, v in fleet.of(before, "quorvel_memory_module_corrected_errors_total").items()
                   if dict(k)["index"] == index] + [0])
        return {"summary": f"Corrected memory errors rising in slot {place} of {machine}",
                "description": f"The module in slot {place} (index {index}) of {machine} had {ce - was:.0f} corrected "
                               f"errors within the last 6h, more than 10 (joined to the slot by {ls['match']}). Plan "
                               "its replacement: quorvel -o +SERIAL,ERRORS on the machine shows its part and serial "
                               "number."}
    if alert == "QuorvelMemoryUncorrectedErrors":
        ue = fleet.of(after, "quorvel_memory_module_uncorrected_errors_total")[key + (("match", ls["match"]),)]
        return {"summary": f"Uncorrected memory errors in slot {place} of {machine}",
                "description": f"The module in slot {place} (index {index}) of {machine} has had {ue:.0f} uncorrected "
                               f"errors since the counters were reset (joined to the slot by {ls['match']}). Replace "
                               "it; the counters reset at the next boot."}
    if alert == "QuorvelMemoryErrorsUnattributed":
        return {"summary": f"Memory errors on {machine} that name no slot",
                "description": f"Memory controller {ls['controller']} ({ls['driver']}) of {machine} counts errors that "
                               "quorvel cannot join to a slot. Label its DIMMs with the slots they sit in, bank and "
                               "name as quorvel shows them: as root, echo \"P0 CHANNEL A DIMM 0\" > "
                               "/sys/devices/system/edac/mc/mc0/dimm0/dimm_label, or a labels file loaded by "
                               "rasdaemon's edac-ctl --register-labels. quorvel --errors shows each count and its "
                               "evidence."}
    if alert == "QuorvelMemoryKernelTotalLow":
        total = list(fleet.of(after, "quorvel_memory_total_bytes").values())[0]
        share = total / sum(fleet.of(after, "quorvel_memory_module_size_bytes").values())
        return {"summary": f"The kernel of {machine} uses less memory than its modules hold",
                "description": f"The kernel of {machine} counts {share * 100:.4g}% of the memory its modules hold: "
                               "memory the firmware lists but the kernel does not use (reserved by the firmware, a "
                               "mem= limit, or a part that failed at boot)."}
    raise AssertionError(alert)


def with_total(series, share):
    """The series with the kernel's total set to `share` of the modules'
    memory: the command reads the total of the machine it runs on."""
    if not series:
        return series
    out = dict(series)
    modules = sum(fleet.of(series, "quorvel_memory_module_size_bytes").values())
    for key in [k for k in out if k[0] == "quorvel_memory_total_bytes"]:
        out[key] = float(int(modules * share)) if modules else out[key]
    return out


def selector(name, labels):
    def esc(v):
        return v.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")

    return name + "{" + ",".join(f'{k}="{esc(v)}"' for k, v in labels) + "}"


def values(states):
    """promtool's notation for a series over states [(value or None, samples)]."""
    return " ".join(("_" if v is None else repr(v) if v != int(v) else str(int(v))) + f"x{n - 1}"
                    for v, n in states)


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for what, path in (("the quorvel command", fleet.CLI), ("tools/with-dmi-table", fleet.WITH),
                           ("the rendered rules", fleet.RULES_DIR)):
            if not path or not os.path.exists(path):
                raise unittest.SkipTest(f"{what} not found")
        cls.promtool = shutil.which("promtool") or "/usr/bin/promtool"
        if not os.path.exists(cls.promtool):
            raise unittest.SkipTest("promtool not found (Debian: prometheus)")
        cls.alerts = os.path.join(fleet.RULES_DIR, "prometheus_alerts.yaml")
        cls.rules = os.path.join(fleet.RULES_DIR, "prometheus_rules.yaml")

    def test_check_rules(self):
        r = subprocess.run([self.promtool, "check", "rules", self.alerts, self.rules], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def machines(self, scratch):
        """(name, series before, series after, file frozen) of the suite."""
        def read(name):
            with open(os.path.join(fleet.TABLES, name + ".dmi"), "rb") as f:
                return f.read()
        desktop, long, damaged = read("desktop-4slot"), read("cut-long-strings"), read("damaged-desktop-cut-486")

        def table(b, n):
            return fleet.parse(fleet.table_metrics(b, scratch, n))

        steady = table(desktop, "desktop")

        # Memory errors the kernel counts: the firmware-first driver on a
        # board whose slot names repeat, and Intel's labels, which name no slot.
        slots = read("repeated-slot-names")

        def with_errors(n, controllers):
            tree = smbios_testing.edac_tree(os.path.join(scratch, n + ".edac"), controllers)
            path = os.path.join(scratch, n + ".dmi")
            with open(path, "wb") as f:
                f.write(slots)
            return fleet.parse(fleet.metrics(["--edac", tree, path]))

        def ghes(ce0, ue1):
            return {"mc0": {"mc_name": "ghes_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                            "seconds_since_reset": 3600, "dimm0": smbios_testing.dimm("BANK 0 DIMM 0", ce0),
                            "dimm1": smbios_testing.dimm("BANK 0 DIMM 1", 0, ue1)}}

        def skx(ce):
            return {"mc0": {"mc_name": "skx_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                            "dimm0": smbios_testing.dimm("CPU_SrcID#0_MC#0_Chan#0_DIMM#0", ce)}}
        try:
            unreadable = fleet.parse(fleet.metrics(["--unreadable", os.path.join(fleet.TABLES, "desktop-4slot.dmi")]))
            none = fleet.parse(fleet.metrics(["--none"]))
        except fleet.Skip as e:
            self.skipTest(str(e))

        def healthy(s):
            return with_total(s, 0.98)

        return [
            ("steady", healthy(steady), healthy(steady), False),
            ("server", healthy(table(read("server-2s-48slot"), "server")),
             healthy(table(read("server-2s-48slot"), "server")), False),
            ("removed", healthy(steady), healthy(table(fleet.with_device(desktop, 0, size_mb=0), "removed")), False),
            ("downclocked", healthy(steady),
             healthy(table(fleet.with_device(desktop, 2, configured_mts=2400), "downclocked")), False),
            ("mixed", healthy(steady), healthy(table(fleet.with_device(desktop, 2, part_char="Z"), "mixed")), False),
            ("unreadable", healthy(steady), unreadable, False),
            ("no-table", none, none, False),
            ("long", healthy(table(long, "long")),
             healthy(table(fleet.with_device(long, 0, size_mb=0), "long-removed")), False),
            ("damaged", healthy(table(damaged, "damaged")),
             healthy(table(fleet.with_device(damaged, 0, size_mb=0), "damaged-removed")), False),
            ("stale", healthy(steady), healthy(steady), True),
            ("kernel-low", with_total(steady, 0.5), with_total(steady, 0.5), False),
            ("errors-quiet", healthy(with_errors("quiet-a", ghes(3, 0))), healthy(with_errors("quiet-b", ghes(8, 0))),
             False),
            ("errors", healthy(with_errors("errors-a", ghes(0, 0))), healthy(with_errors("errors-b", ghes(50, 1))),
             False),
            ("errors-unnamed", healthy(with_errors("unnamed-a", skx(0))), healthy(with_errors("unnamed-b", skx(30))),
             False),
            ("absent", {}, {}, False),
        ]

    def test_the_alerts_on_real_series(self):
        with tempfile.TemporaryDirectory(prefix="quorvel-rules-") as scratch:
            machines = self.machines(scratch)
            series, expected = [], {}
            for name, before, after, frozen in machines:
                machine = (("instance", name), ("job", JOB))
                for key in sorted(set(before) | set(after)):
                    family, labels = key
                    series.append({"series": selector(family, labels + machine),
                                   "values": values([(before.get(key), BEFORE), (after.get(key), AFTER)])})
                # The node exporter's record of the file's age: frozen, or
                # written every minute.
                mtime = "0x%d" % (BEFORE + AFTER - 1) if frozen else "0+60x%d" % (BEFORE + AFTER - 1)
                series.append({"series": selector("node_textfile_mtime_seconds", (("file", TEXTFILE),) + machine),
                               "values": mtime})
                age = EVAL * 60 if frozen else 0
                for alert, labels in fleet.expected_alerts(before, after, age, AFTER):
                    if alert == "QuorvelMemoryMetricsStale":
                        labels = (("file", TEXTFILE),)
                    expected.setdefault(alert, []).append({
                        "exp_labels": dict(labels + machine, severity="info" if alert in (
                            "QuorvelMemoryModuleDownclocked", "QuorvelMemoryModulesMixed") else
                            "critical" if alert == "QuorvelMemoryUncorrectedErrors" else "warning"),
                        "exp_annotations": annotations(alert, name, labels, before, after, age)})
            alerts = ["QuorvelMemoryModuleMissing", "QuorvelMemoryCapacityDropped", "QuorvelMemoryTableUnreadable",
                      "QuorvelMemoryMetricsStale", "QuorvelMemoryModuleDownclocked", "QuorvelMemoryModulesMixed",
                      "QuorvelMemoryKernelTotalLow", "QuorvelMemoryCorrectedErrorsRising",
                      "QuorvelMemoryUncorrectedErrors", "QuorvelMemoryErrorsUnattributed"]
            for alert in alerts:
                fired_on = {a["exp_labels"]["instance"] for a in expected.get(alert, [])}
                self.assertTrue(fired_on, f"no machine of the suite makes {alert} fire")
                self.assertTrue({m[0] for m in machines} - fired_on, f"{alert} fires on every machine")
            tests = [{"eval_time": f"{EVAL}m", "alertname": a, "exp_alerts": expected.get(a, [])} for a in alerts]
            # Before any change, and before any "for" ran out, nothing fires.
            tests += [{"eval_time": "30m", "alertname": a, "exp_alerts": []} for a in alerts]
            suite = {"rule_files": [self.alerts, self.rules], "evaluation_interval": "1m",
                     "tests": [{"interval": "1m", "input_series": series, "alert_rule_test": tests}]}
            path = os.path.join(scratch, "suite.yaml")
            with open(path, "w") as f:
                # JSON is YAML: no YAML library needed.
                json.dump(suite, f, indent=1)
            r = subprocess.run([self.promtool, "test", "rules", path], capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-6000:])
            print(f"{len(machines)} machines, {len(series)} series, "
                  f"{sum(len(t['exp_alerts']) for t in tests)} alerts expected and raised", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
