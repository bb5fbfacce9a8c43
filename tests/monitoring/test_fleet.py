# SPDX-License-Identifier: MIT
"""Fifty simulated machines and a real Prometheus: each machine is a node
exporter on 127.0.0.1 serving the file the real command wrote, with a state
folder of its own, from a table of its own (the builder's tables, and the
real ones in ../shared/dmi-samples where present). Prometheus scrapes them
every second and evaluates the mixin, its durations shortened.

The unchanged fleet fires nothing at all, the machines of the version
before among it writing their file hourly. A machine of the version
before, without a state, that loses a module raises the alert for such
machines; half the fleet then upgrades from that version, whose series
lacked the bank, the kind labels and the accepted inventory, and nothing
fires. Then machines change: a module pulled, moved,
replaced, slowed; a module removed past the report line's limit; a
firmware that lists a module twice; a table unreadable; a file deleted; a
file no longer refreshed; memory errors on a slot and on no slot, on a
machine that reboots (counted across its boots) and beside another
controller's reset (which says nothing of the slot). Exactly
the alerts of each alert's record must fire, one per change, on exactly
those machines and slots, and every query of every dashboard panel returns
what the changes and errors put there. Once each is accepted or mended,
nothing fires again."""

import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import fleet  # noqa: E402
from smbios_testing import dimm, edac_tree, with_module, with_module_moved  # noqa: E402

MACHINES = 50
BUILDER = ["desktop-4slot", "server-2s-48slot", "laptop-soldered", "old-machine", "vm-128slot", "report-limit",
           "cut-long-strings", "repeated-slot-names", "controls-in-strings", "damaged-nasty-strings"]
SETTLE_S = 90


def unique_fitted_slot(series):
    """The name of a fitted slot that no other slot of the machine has."""
    names = [dict(ls).get("slot", "") for ls in fleet.of(series, "quorvel_memory_module_size_bytes")]
    return next((dict(ls)["slot"] for ls, v in fleet.of(series, "quorvel_memory_module_size_bytes").items()
                 if v > 0 and dict(ls).get("slot") and names.count(dict(ls)["slot"]) == 1), None)


def tables(count=MACHINES):
    """(name, path) of one table for each of `count` machines."""
    out = [(n, os.path.join(fleet.TABLES, n + ".dmi")) for n in BUILDER]
    samples = os.environ.get("QUORVEL_SAMPLES", "")
    if samples and os.path.isdir(samples):
        out += [(f[:-4], os.path.join(samples, f)) for f in sorted(os.listdir(samples)) if f.endswith(".dmi")]
    return [(f"m{i:02d}-{out[i % len(out)][0]}"[:60], out[i % len(out)][1]) for i in range(count)]


class SimulatedFleet(unittest.TestCase):
    maxDiff = None

    def test_under_prometheus(self):
        self.fleet_under("prometheus")

    def test_under_vmalert(self):
        # The same rule files, evaluated by vmalert over VictoriaMetrics.
        self.fleet_under("vmalert")

    def fleet_under(self, engine):
        for what, path in (("the quorvel command", fleet.CLI), ("with-dmi-table", fleet.WITH)):
            if not path or not os.path.exists(path):
                self.skipTest(f"{what} not found")
        with tempfile.TemporaryDirectory(prefix="quorvel-fleet-") as scratch:
            os.chmod(scratch, 0o755)
            try:
                fleet.render_mixin(scratch, every_for="3s")
                machines = tables()
                f = fleet.Fleet(scratch, [n for n, _ in machines], scratch, engine)
            except fleet.Skip as e:
                self.skipTest(str(e))
            try:
                self.run_fleet(f, machines, scratch)
            finally:
                f.stop()

    def settle(self, f, want, what, machines=None):
        """Waits until exactly `want` fires, and holds it a few evaluations
        on; each with the severity and annotations of its record."""
        end = time.monotonic() + SETTLE_S
        got = set()
        while time.monotonic() < end:
            got = f.firing()
            if got == want:
                break
            time.sleep(0.5)
        self.assertEqual(sorted(got - want), [], f"{what}: alerts that must not fire")
        self.assertEqual(sorted(want - got), [], f"{what}: alerts that did not fire; fired: {sorted(got)}")
        time.sleep(4)
        self.assertEqual(f.firing(), want, f"{what}: the alerts changed a few evaluations on")
        address = {n: a for a, n in f.instance.items()}
        for (alert, name, labels), (severity, notes) in f.notes.items():
            # The alerts name the machine by its instance label.
            expected = fleet.expected_annotations(alert, machines[name]._replace(name=address[name]), labels)
            if alert == "QuorvelMemoryMetricsStale":
                # The file's age in the description grows as the test runs.
                age = re.compile(r"\d+h \d+m \d+s")
                notes = dict(notes, description=age.sub("AGE", notes["description"]))
                expected["description"] = age.sub("AGE", expected["description"])
            self.assertEqual((severity, notes), (fleet.ALERTS[alert].severity, expected), (alert, name))

    def check_dashboards(self, f, kinds, machines):
        """Every query of every panel, its variables filled in, against the
        fleet's engine: each returns what the fleet's changes and errors
        put there; a machine's panels, for the machines given."""
        address = {n: a for a, n in f.instance.items()}
        boards = {d["uid"]: d for d in fleet.mixin("(import 'mixin.libsonnet').grafanaDashboards").values()}
        for uid, board in boards.items():
            instances = [address[m] for m in machines] if uid == "quorvel-machine" else [None]
            for p in board["panels"]:
                for t in p["targets"]:
                    got = []
                    for instance in instances:
                        expr = t["expr"].replace("$job", "node").replace("$instance", instance or "")
                        got += f.query_series(expr)
                    with self.subTest(dashboard=uid, panel=p["title"], query=t["expr"]):
                        self.assertTrue(got, "the query returns nothing on the fleet")
        by_kind = {ls.get("change"): v for ls, v in f.query_series(
            boards["quorvel-fleet"]["panels"][0]["targets"][0]["expr"].replace("$job", "node"), values=True)}
        self.assertEqual(by_kind, kinds, "machines with a standing change, by kind")

    def run_fleet(self, f, machines, scratch):
        path = dict(machines)
        names = [n for n, _ in machines]
        older = set(names[9::2])
        for name in names:
            f.write(name, [path[name]], older=name in older)
        # The version before wrote its file hourly, as its timer did: a
        # file 50 minutes old there is fresh.
        hourly = time.time() - 50 * 60
        for name in older:
            os.utime(f.file(name), (hourly, hourly))
        f.start()
        self.settle(f, set(), "the unchanged fleet, half of it on the version before")

        def table(name):
            with open(path[name], "rb") as t:
                return t.read()

        def variant(name, data):
            p = os.path.join(scratch, name + ".dmi")
            with open(p, "wb") as t:
                t.write(data)
            return [p]

        # A machine of the version before, without a state, loses a module:
        # the rules remember what its slots held.
        def fitted(name):
            s = f.series(name)
            if any(v == 1 for v in fleet.of(s, "quorvel_memory_report_truncated").values()):
                return None
            return next((int(dict(ls)["index"]) for ls, v in fleet.of(s, "quorvel_memory_module_size_bytes").items()
                         if v > 0), None)
        old = next(n for n in sorted(older) if fitted(n) is not None)
        was = f.series(old)
        # The rules remember only what they watched: the slot's size must be
        # recorded before the module goes (vmalert records every 5 s, and
        # the unchanged fleet settles before its first evaluation).
        address = {n: a for a, n in f.instance.items()}[old]
        deadline = time.monotonic() + SETTLE_S
        while not f.query_series('instance_index:quorvel_memory_module_size_bytes:held'
                                 f'{{instance="{address}",index="{fitted(old)}"}}'):
            self.assertLess(time.monotonic(), deadline, "the rules never recorded the slot's size")
            time.sleep(0.5)
        time.sleep(2 * 5)  # and at least once more, as the rule keeps its own past value
        path[old] = variant(old, with_module(table(old), fitted(old), size_mb=0))[0]
        f.write(old, [path[old]], older=True)
        m = fleet.Machine(old, was, f.series(old))
        self.settle(f, {(a, old, tuple(sorted(ls))) for a, ls in fleet.expected_alerts(m)},
                    "a module pulled without a state", {old: m})
        self.assertEqual({a for a, _ in fleet.expected_alerts(m)}, {"QuorvelMemoryModuleMissingWithoutState"})
        # Upgraded, each machine accepts what it has.
        for name in sorted(older):
            f.write(name, [path[name]])
        self.settle(f, set(), "half the fleet upgraded")

        pulled, slowed, unreadable, duplicate, deleted, replaced, cut, moved, stale = names[:9]
        # A machine of this version whose kernel counts memory errors on a
        # slot (its operator's label names the slot), and on a DIMM whose
        # label names none.
        errors, label = next((n, slot) for n in names[10::2] for slot in [unique_fitted_slot(f.series(n))] if slot)
        tree = edac_tree(os.path.join(scratch, "edac"), {"mc0": {
            "mc_name": "skx_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0, "seconds_since_reset": 3600,
            "dimm0": dimm(label, 50, 1), "dimm1": dimm("no such slot", 0, 1)}})
        # Two more whose counters reset: one that reboots while a module
        # gains 8 corrected errors each boot (never past 10 in one), and one
        # whose other controller's counters are reset while its slot holds
        # 5,000 old errors.
        rebooting, other_reset = [(n, slot) for n in names[12::2] for slot in [unique_fitted_slot(f.series(n))]
                                  if slot and n != errors][:2]

        def counters(name, slot, ce, since, other_since=None):
            controllers = {"mc0": {"mc_name": "skx_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                                   "seconds_since_reset": since, "dimm0": dimm(slot, ce)}}
            if other_since is not None:
                controllers["mc1"] = {"mc_name": "skx_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                                      "seconds_since_reset": other_since}
            return ["--edac", edac_tree(os.path.join(scratch, f"edac-{name}-{since}-{other_since}"), controllers),
                    path[name]]

        before = {n: f.series(n) for n in names}
        for since in (3000, 600, 60):
            f.write(rebooting[0], counters(*rebooting, 8, since))
        for other_since in (86400, 60):
            f.write(other_reset[0], counters(*other_reset, 5000, 30 * 86400, other_since))
        rebooting, other_reset = rebooting[0], other_reset[0]
        changed = {
            pulled: variant(pulled, with_module(table(pulled), 0, size_mb=0)),
            slowed: variant(slowed, with_module(table(slowed), 2, configured_mts=1600)),
            unreadable: ["--unreadable", path[unreadable]],
            # The firmware lists the module of slot 0 in slot 1 as well.
            duplicate: variant(duplicate, with_module(table(duplicate), 1, size_mb=256, serial="SerNum0",
                                                      part="PartNum0")),
            replaced: variant(replaced, with_module(table(replaced), 0, part="q" * 60)),
            # Past the report line's limit, which the metrics are not held to.
            cut: variant(cut, with_module(table(cut), 100, size_mb=0)),
            moved: variant(moved, with_module_moved(table(moved), 1, 3)),
            errors: ["--edac", tree, path[errors]],
        }
        for name, how in changed.items():
            f.write(name, how)
        os.unlink(f.file(deleted))
        hours_ago = time.time() - 4 * 3600
        os.utime(f.file(stale), (hours_ago, hours_ago))

        want, seen = set(), {}
        for n in names:
            age = time.time() - os.stat(f.file(n)).st_mtime if os.path.exists(f.file(n)) else None
            seen[n] = fleet.Machine(n, before[n], f.series(n), file=f.file(n), age=age)
            for alert, labels in fleet.expected_alerts(seen[n]):
                want.add((alert, n, tuple(sorted(labels))))
        fired = {(a, n) for a, n, _ in want}
        self.assertEqual(fired, {("QuorvelMemoryModuleMissing", pulled), ("QuorvelMemoryModuleSlowed", slowed),
                                 ("QuorvelMemoryTableUnreadable", unreadable),
                                 ("QuorvelMemoryKernelShareFell", duplicate),
                                 ("QuorvelMemoryMetricsGone", deleted), ("QuorvelMemoryModuleReplaced", replaced),
                                 ("QuorvelMemoryModuleMissing", cut), ("QuorvelMemoryModuleMoved", moved),
                                 ("QuorvelMemoryMetricsStale", stale), ("QuorvelMemoryCorrectedErrorsRising", errors),
                                 ("QuorvelMemoryUncorrectedErrors", errors),
                                 ("QuorvelMemoryErrorsUnattributed", errors),
                                 ("QuorvelMemoryCorrectedErrorsRising", rebooting)},
                         "one alert per change, by the records")
        self.assertEqual(len(want), 13, "one alert per change; for the errors, one per kind and one for no slot")
        self.settle(f, want, "the changes", seen)
        self.check_dashboards(f, {"missing": 2, "slowed": 1, "replaced": 1, "moved": 1},
                              [pulled, errors, moved])

        # Accepted where the change is meant, mended where it is not.
        for name, how in changed.items():
            if name in (unreadable, errors):
                f.write(name, [path[name]])
            else:
                f.accept(name, how)
        f.write(rebooting, [path[rebooting]])
        f.write(deleted, [path[deleted]])
        f.write(stale, [path[stale]])
        self.settle(f, set(), "each change accepted or mended")
        print(f"{len(names)} machines: nothing fired until the changes, then {len(want)} alerts, one per change; "
              "nothing once they were accepted or mended", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
