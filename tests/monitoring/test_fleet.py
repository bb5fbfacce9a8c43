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

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import fleet  # noqa: E402
from smbios_testing import dimm, edac_tree, with_module, with_module_moved  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "prediction"))
import rasdaemon_db  # noqa: E402

MACHINES = 50
BUILDER = ["desktop-4slot", "server-2s-48slot", "laptop-soldered", "old-machine", "vm-128slot", "report-limit",
           "cut-long-strings", "repeated-slot-names", "controls-in-strings", "damaged-nasty-strings"]
SETTLE_S = 90
GRAFANA = os.environ.get("QUORVEL_GRAFANA", "")
GRAFANA_TABLES = os.environ.get("QUORVEL_GRAFANA_TABLES", "")


def expected_rows(title, results):
    """How many rows a table panel promises, from its queries' results: a
    row per series of its first query where the others annotate those
    rows, a row per machine where its queries are alternatives, else a
    row per series."""
    if title in ("Standing changes", "Slots", "Error events per slot"):
        return len(results[0])
    if title in ("Machines whose metrics or table fail", "Machines counted as a lower bound"):
        return len({m["instance"] for r in results for m, _ in r})
    return sum(len(r) for r in results)


def grafana_tables(payload):
    """The tables as Grafana draws them, in order: [[frame]], each frame
    {"fields", "rows"}; None where Grafana's code is not installed."""
    if not GRAFANA or not os.path.isdir(os.path.join(GRAFANA, "node_modules", "@grafana", "data")):
        return None
    out = subprocess.run(["node", GRAFANA_TABLES], input=json.dumps(payload), capture_output=True, text=True,
                         env=dict(os.environ, NODE_PATH=os.path.join(GRAFANA, "node_modules")), timeout=120)
    if out.returncode != 0:
        raise AssertionError(f"Grafana's transformers failed: {out.stderr[-2000:]}")
    return json.loads(out.stdout)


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

    def boards(self):
        return {d["uid"]: d for d in fleet.mixin("(import 'mixin.libsonnet').grafanaDashboards").values()}

    def draw(self, f, board, instance=None):
        """Each table panel of `board` as Grafana's own transformers draw
        it from the engine's answers: [(title, frames, rows promised)], and
        whether every panel's queries returned something; None where
        Grafana's code is not installed."""
        payload, promised, answered = [], [], {}
        for p in board["panels"]:
            results = [f.query_series(t["expr"].replace("$job", "node").replace("$instance", instance or ""),
                                      values=True) for t in p["targets"]]
            answered[p["title"]] = any(results)
            if p["type"] == "table":
                payload.append({"title": p["title"], "transformations": p["transformations"], "targets": [
                    {"refId": t["refId"], "result": [{"metric": m, "value": [0, str(v)]} for m, v in r]}
                    for t, r in zip(p["targets"], results)]})
                promised.append(expected_rows(p["title"], results))
        tables = grafana_tables(payload)
        if tables is None:
            with self.subTest(grafana="@grafana/data"):
                self.skipTest("Grafana's transformers not installed (the monitoring_grafana_modules test)")
            return None, answered
        return [(p["title"], frames, rows) for p, frames, rows in zip(payload, tables, promised)], answered

    def check_alerting_machines_shown(self, f):
        """Every machine a quorvel alert fires for is on a table of the
        fleet's dashboard, as Grafana draws it."""
        drawn, _ = self.draw(f, self.boards()["quorvel-fleet"])
        if drawn is None:
            return
        shown = {dict(zip(fr["fields"], r)).get("instance") for _, frames, _ in drawn for fr in frames
                 for r in fr["rows"]}
        firing = {a for a, n in f.instance.items() if any(n == m for _, m, _ in f.firing())}
        self.assertTrue(firing)
        self.assertEqual(firing - shown, set(), "machines whose alerts fire on no table of the fleet's dashboard")

    def check_dashboards(self, f, kinds, machines):
        """Every query of every panel, its variables filled in, against the
        fleet's engine: each returns what the fleet's changes and errors
        put there; a machine's panels, for the machines given. Every table
        as Grafana's own transformers draw it: one frame, a row per what
        it promises, the module now on its change's row."""
        address = {n: a for a, n in f.instance.items()}
        boards = self.boards()
        drawn, answers = {}, {}
        for uid, board in boards.items():
            for instance in [address[m] for m in machines] if uid == "quorvel-machine" else [None]:
                tables, answered = self.draw(f, board, instance)
                for title, ok in answered.items():
                    answers[(uid, title)] = answers.get((uid, title), False) or ok
                for title, frames, rows in tables or []:
                    with self.subTest(dashboard=uid, table=title, instance=instance):
                        self.assertEqual(len(frames), 1, f"Grafana draws {len(frames)} frames, one at a time")
                        self.assertEqual(len(frames[0]["rows"]), rows, f"rows: {frames[0]}")
                        drawn[(uid, title, instance)] = frames[0]
        for (uid, title), ok in answers.items():
            with self.subTest(dashboard=uid, panel=title):
                self.assertTrue(ok, "the panel's queries return nothing on the fleet")
        by_kind = {ls.get("change"): v for ls, v in f.query_series(
            boards["quorvel-fleet"]["panels"][0]["targets"][0]["expr"].replace("$job", "node"), values=True)}
        self.assertEqual(by_kind, kinds, "machines with a standing change, by kind")
        if not drawn:
            return

        def rows(key):
            frame = drawn[key]
            return [dict(zip(frame["fields"], r)) for r in frame["rows"]]
        for row in rows(("quorvel-fleet", "Standing changes", None)):
            self.assertTrue(row.get("since"), f"a change without its time: {row}")
            if row["change"] != "missing":
                self.assertTrue(row.get("part now"), f"the module now is on the change's row: {row}")
        for m in machines:
            for row in rows(("quorvel-machine", "Slots", address[m])):
                self.assertIsNotNone(row.get("size"), f"{m}: a slot's row without its size: {row}")
        self.check_alerting_machines_shown(f)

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
        stat = self.boards()["quorvel-fleet"]["panels"][0]["targets"][0]["expr"].replace("$job", "node")
        self.assertEqual(f.query_series(stat, values=True), [({"change": "none"}, 0.0)],
                         "a healthy fleet has 0 machines with a standing change, not no data")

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
        self.check_alerting_machines_shown(f)
        # Upgraded, each machine accepts what it has; the module missing
        # before stays reported until an operator accepts the machine.
        for name in sorted(older):
            f.write(name, [path[name]])
        m = fleet.Machine(old, was, f.series(old))
        self.settle(f, {(a, old, tuple(sorted(ls))) for a, ls in fleet.expected_alerts(m)},
                    "half the fleet upgraded, a module missing since before", {old: m})
        self.assertEqual({a for a, _ in fleet.expected_alerts(m)}, {"QuorvelMemoryModuleMissingWithoutState"})
        f.accept(old, [path[old]])
        self.settle(f, set(), "half the fleet upgraded, the missing module accepted")

        pulled, slowed, unreadable, duplicate, deleted, replaced, cut, moved, stale = names[:9]
        # A machine whose rasdaemon database holds a fault that began as a
        # cell and spread along its column within the hour.
        located, located_slot = next((n, slot) for n in names[11::2] for slot in [unique_fitted_slot(f.series(n))]
                                     if slot)
        sizes = fleet.of(f.series(located), "quorvel_memory_module_size_bytes")
        located_index = int(next(dict(ls)["index"] for ls in sizes if dict(ls).get("slot") == located_slot))
        ras_db = os.path.join(scratch, "ras-mc_event.db")
        db = rasdaemon_db.create(ras_db)
        now = int(time.time())
        for t, row in ((now - 3600, 100), (now - 3000, 100), (now - 600, 900)):
            db.execute(rasdaemon_db.INSERT, rasdaemon_db.row_values(
                t, 1, located_slot, rasdaemon_db.skx_detail(0, 1, 2, row, 8), row << 13))
        db.close()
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
        f.write(located, [path[located]], extra=["--ras-db", ras_db])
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
                                 ("QuorvelMemoryCorrectedErrorsRising", rebooting),
                                 ("QuorvelMemoryErrorsUnlocated", errors), ("QuorvelMemoryErrorsUnlocated", rebooting),
                                 ("QuorvelMemoryErrorsUnlocated", other_reset),
                                 ("QuorvelMemoryModuleFailurePredicted", located),
                                 ("QuorvelMemoryFaultWidening", located)},
                         "one alert per change, by the records")
        self.assertEqual(len(want), 18, "one alert per change; for the errors, one per kind and one for no slot")
        self.settle(f, want, "the changes", seen)
        self.check_dashboards(f, {"missing": 2, "slowed": 1, "replaced": 1, "moved": 1},
                              [pulled, errors, moved, located])

        # Accepted where the change is meant, mended where it is not.
        for name, how in changed.items():
            if name in (unreadable, errors):
                f.write(name, [path[name]])
            else:
                f.accept(name, how)
        f.write(rebooting, [path[rebooting]])
        f.write(other_reset, [path[other_reset]])
        # The module predicted to fail, replaced: its track ends.
        f.accept(located, variant(located, with_module(table(located), located_index, serial="NewSerial1")))
        f.write(deleted, [path[deleted]])
        f.write(stale, [path[stale]])
        self.settle(f, set(), "each change accepted or mended")
        print(f"{len(names)} machines: nothing fired until the changes, then {len(want)} alerts, one per change; "
              "nothing once they were accepted or mended", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
