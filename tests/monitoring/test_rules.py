# SPDX-License-Identifier: MIT
"""The mixin's rules under promtool, as Prometheus' own mixins test theirs:
`promtool check rules` on both rendered files, and `promtool test rules`
on input series that come from the real command. Each machine of the suite
is the command run twice through tools/with-dmi-table with one state
folder: over a builder's table, which it accepts, then over the table as it
became (a module pulled, replaced, moved or slowed, the table unreadable or
damaged, a firmware duplicate, the kernel's share fallen, memory errors).
Its two outputs, given an instance label, are laid out over time: hours as
it was, then three as it became. Which alerts must fire, with which labels
and words, comes from each alert's record in fleet.ALERTS; every alert has
machines where it fires and machines where it must not."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import fleet  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "prediction"))
import rasdaemon_db  # noqa: E402
import smbios_testing  # noqa: E402
from smbios_testing import memory_devices, with_module, with_module_moved  # noqa: E402

# Minutes in each state, one sample a minute: the state before outlasts
# the error alerts' window, which compares the counters with those of then.
BEFORE, AFTER = 400, 180
EVAL = BEFORE + AFTER - 10  # long after the change: every "for" has run out
JOB = "node"


def with_total(series, share, total_before=None, accepted_from=None):
    """The series with the kernel's total set to `share` of the modules'
    memory (or, with `share` None, to the total in `total_before`), and the
    accepted unused memory to what `accepted_from` (or these series) left
    uncounted: the command reads the total of the machine it runs on, and
    accepts on its first run."""
    if not series:
        return series
    out = dict(series)

    def modules(s):
        return sum(fleet.of(s, "quorvel_memory_module_size_bytes").values())

    for key in [k for k in out if k[0] == "quorvel_memory_total_bytes"]:
        if share is None:
            out[key] = fleet.of(total_before, "quorvel_memory_total_bytes")[()]
        elif modules(series):
            out[key] = float(int(modules(series) * share))
    base = accepted_from if accepted_from is not None else out
    for key in [k for k in out if k[0] == "quorvel_memory_accepted_unused_bytes"]:
        out[key] = modules(base) - fleet.of(base, "quorvel_memory_total_bytes")[()]
    return out


def ghes(ce0, ue1, since_reset=3600, other_since=None):
    """EDAC counters as ghes_edac lays them out on repeated-slot-names:
    corrected errors on its first DIMM, uncorrected on its second; and a
    second controller, counting nothing, reset `other_since` ago."""
    out = {"mc0": {"mc_name": "ghes_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                   "seconds_since_reset": since_reset, "dimm0": smbios_testing.dimm("BANK 0 DIMM 0", ce0),
                   "dimm1": smbios_testing.dimm("BANK 0 DIMM 1", 0, ue1)}}
    if other_since is not None:
        out["mc1"] = {"mc_name": "ghes_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                      "seconds_since_reset": other_since}
    return out


def selector(name, labels):
    def esc(v):
        return v.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")

    return name + "{" + ",".join(f'{k}="{esc(v)}"' for k, v in labels) + "}"


def values(states):
    """promtool's notation for a series over states [(value or None, samples)]."""
    return " ".join(("_" if v is None else repr(v) if v != int(v) else str(int(v))) + f"x{n - 1}"
                    for v, n in states)


def desktop_and_pulled(scratch):
    """The desktop table's path, and that of a copy whose slot 0 is empty."""
    desktop = os.path.join(fleet.TABLES, "desktop-4slot.dmi")
    pulled = os.path.join(scratch, "pulled.dmi")
    with open(desktop, "rb") as f, open(pulled, "wb") as out:
        out.write(with_module(f.read(), 0, size_mb=0))
    return desktop, pulled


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
        """fleet.Machine of each machine of the suite."""
        def read(name):
            with open(os.path.join(fleet.TABLES, name + ".dmi"), "rb") as f:
                return f.read()
        desktop, long, old = read("desktop-4slot"), read("cut-long-strings"), read("old-machine")
        slots = read("repeated-slot-names")
        runs = iter(range(1000))

        def twice(first, then, share_before=0.98, share_after=0.98, edac=(None, None), between=None, events=None):
            """The command's series over table `first`, then over `then`,
            with one state (run over `between` in the meantime, where
            given); the kernel's total set to a share of the modules'
            memory, or kept as it was where share_after is None. With
            `events`, rasdaemon's database gains the first list's events
            (label, row, column, seconds ago) before the first run, the
            second's before the last."""
            state = os.path.join(scratch, f"state{next(runs)}")
            out = []
            runs_of = [(first, edac[0])] + ([(between, None)] if between else []) + [(then, edac[1])]
            ras = []
            if events:
                path = os.path.join(scratch, f"ras{next(runs)}.db")
                rasdaemon_db.create(path).close()
                ras = ["--ras-db", path]
            for run, (how, controllers) in enumerate(runs_of):
                if events and run in (0, len(runs_of) - 1):
                    db = rasdaemon_db.create(ras[1])
                    now = int(time.time())
                    for label, row, column, ago in events[0 if run == 0 else 1]:
                        db.execute(rasdaemon_db.INSERT, rasdaemon_db.row_values(
                            now - ago, 1, label, rasdaemon_db.skx_detail(0, 1, 2, row, column), row << 13))
                    db.close()
                if isinstance(how, bytes):
                    path = os.path.join(scratch, f"table{next(runs)}.dmi")
                    with open(path, "wb") as f:
                        f.write(how)
                    how = [path]
                if controllers:
                    how = ["--edac", smbios_testing.edac_tree(os.path.join(scratch, f"edac{next(runs)}"),
                                                              controllers)] + how
                out.append(fleet.parse(fleet.metrics(how, "--state", state, *ras)))
            before = with_total(out[0], share_before)
            return before, with_total(out[-1], share_after, before, before)

        def skx(ce):
            return {"mc0": {"mc_name": "skx_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                            "dimm0": smbios_testing.dimm("CPU_SrcID#0_MC#0_Chan#0_DIMM#0", ce)}}

        unreadable = ["--unreadable", os.path.join(fleet.TABLES, "desktop-4slot.dmi")]
        slowed = with_module(desktop, 2, configured_mts=2400)
        mixed = with_module(desktop, 2, part="KHX3200C16D4/16GZ")
        cut = desktop[:memory_devices(desktop)[0][1][0].at + 2]
        try:
            pairs = [
                ("steady", twice(desktop, desktop)),
                ("server", twice(read("server-2s-48slot"), read("server-2s-48slot"))),
                ("removed", twice(desktop, with_module(desktop, 0, size_mb=0))),
                ("replaced", twice(desktop, with_module(desktop, 0, serial="ZZ0001"))),
                ("moved", twice(desktop, with_module_moved(desktop, 0, 1))),
                ("slowed", twice(desktop, slowed)),
                ("downclocked", twice(slowed, slowed)),
                ("mixed", twice(mixed, mixed)),
                ("unreadable", twice(desktop, unreadable)),
                ("no-table", twice(["--none"], ["--none"])),
                ("long-removed", twice(long, with_module(long, 100, size_mb=0))),
                ("damaged", twice(read("damaged-desktop-cut-486"), read("damaged-desktop-cut-486"))),
                ("damaged-now", twice(desktop, cut)),
                ("kernel-fell", twice(desktop, desktop, share_after=0.5)),
                ("kernel-low", twice(desktop, desktop, 0.5, 0.5)),
                ("duplicate", twice(old, with_module(old, 1, size_mb=256, serial="SerNum0", part="PartNum0"),
                                    share_after=None)),
                ("errors-quiet", twice(slots, slots, edac=(ghes(3, 0), ghes(8, 0)))),
                ("errors", twice(slots, slots, edac=(ghes(0, 0), ghes(50, 1)))),
                ("errors-unnamed", twice(slots, slots, edac=(skx(0), skx(30)))),
                # A boot reset the counters: fewer than the window's start,
                # but 50 since the reset, within the window.
                ("errors-rebooted", twice(slots, slots, edac=(ghes(900, 0, 86400), ghes(50, 0, 1800)))),
                ("errors-rebooted-quiet", twice(slots, slots, edac=(ghes(900, 0, 86400), ghes(4, 0, 1800)))),
                # The table unreadable while a module is missing: the
                # difference stands beside it.
                ("unreadable-missing", twice(desktop, unreadable, between=with_module(desktop, 0, size_mb=0))),
                # Located events: a cell that spreads along its column; and a
                # cell that logs a storm, which predicts nothing.
                ("fault-spreads", twice(desktop, desktop, events=([("DIMM A1", 7, 9, 7200), ("DIMM A1", 7, 9, 7000)],
                                                                  [("DIMM A1", 900, 9, 600)]))),
                ("cell-storm", twice(desktop, desktop, events=([("DIMM B1", 7, 9, 7200 - i) for i in range(60)],
                                                               [("DIMM B1", 7, 9, 600 - i) for i in range(60)]))),
            ]
            # Without a state, as the version before wrote them.
            pulled = os.path.join(scratch, "pulled.dmi")
            with open(pulled, "wb") as f:
                f.write(with_module(desktop, 0, size_mb=0))
            old = [fleet.parse(fleet.as_older_version(fleet.metrics([t])))
                   for t in (os.path.join(fleet.TABLES, "desktop-4slot.dmi"), pulled)]
            unread = fleet.parse(fleet.as_older_version(fleet.metrics(unreadable)))
            pairs += [("stateless", (with_total(old[0], 0.98), with_total(old[0], 0.98))),
                      ("stateless-removed", (with_total(old[0], 0.98), with_total(old[1], 0.98))),
                      ("stateless-unreadable", (with_total(old[0], 0.98), unread))]
        except fleet.Skip as e:
            self.skipTest(str(e))
        machines = [fleet.Machine(name, before, after) for name, (before, after) in pairs]
        steady = pairs[0][1]
        # The version before wrote its file hourly (and a few minutes'
        # spread): 50 minutes is no stale file there, but is one here.
        hourly = dict(every=65, age=(EVAL - EVAL // 65 * 65) * 60)
        stateless = dict(pairs)["stateless"]
        machines += [fleet.Machine("stale", *steady, age=EVAL * 60),
                     fleet.Machine("stale-stateless", *stateless, age=EVAL * 60),
                     fleet.Machine("hourly-stateless", *stateless, **hourly),
                     fleet.Machine("hourly", *steady, **hourly),
                     fleet.Machine("gone", steady[0], {}, age=None),
                     fleet.Machine("absent", {}, {}, age=None, served=False)]
        return machines

    def test_the_alerts_on_real_series(self):
        with tempfile.TemporaryDirectory(prefix="quorvel-rules-") as scratch:
            machines = self.machines(scratch)
            series, expected = [], {}
            for m in machines:
                machine = (("instance", m.name), ("job", JOB))
                for key in sorted(set(m.before) | set(m.after)):
                    family, labels = key
                    series.append({"series": selector(family, labels + machine),
                                   "values": values([(m.before.get(key), BEFORE), (m.after.get(key), AFTER)])})
                # The node exporter: up throughout, and its record of the
                # file's age: frozen, written every minute, or gone.
                series.append({"series": selector("up", machine), "values": "1x%d" % (BEFORE + AFTER - 1)})
                if m.served:
                    last = BEFORE + AFTER - 1 if m.age is not None else BEFORE - 1
                    mtime = "0x%d" % last if m.age else "0+60x%d" % last
                    if m.every > 1:
                        # Written every m.every minutes: the time of the last write.
                        mtime = " ".join(f"{w * m.every * 60}x{min(m.every, last + 1 - w * m.every) - 1}"
                                         for w in range((last + m.every) // m.every))
                    series.append({"series": selector("node_textfile_mtime_seconds", (("file", m.file),) + machine),
                                   "values": mtime})
                for alert, labels in fleet.expected_alerts(m):
                    expected.setdefault(alert, []).append({
                        "exp_labels": dict(labels + machine, severity=fleet.ALERTS[alert].severity),
                        "exp_annotations": fleet.expected_annotations(alert, m, labels)})
            alerts = sorted(fleet.ALERTS)
            for alert in alerts:
                fired_on = {a["exp_labels"]["instance"] for a in expected.get(alert, [])}
                self.assertTrue(fired_on, f"no machine of the suite makes {alert} fire")
                self.assertTrue({m.name for m in machines} - fired_on, f"{alert} fires on every machine")
            tests = [{"eval_time": f"{EVAL}m", "alertname": a, "exp_alerts": expected.get(a, [])} for a in alerts]
            # Before any change nothing fires (but the frozen file's age),
            # nor errors without a place but where they were counted then.
            unlocated = "QuorvelMemoryErrorsUnlocated"
            then = []
            for m in machines:
                was = fleet.Machine(m.name, m.before, m.before)
                machine = (("instance", m.name), ("job", JOB))
                then += [{"exp_labels": dict(labels + machine, severity=fleet.ALERTS[unlocated].severity),
                          "exp_annotations": fleet.expected_annotations(unlocated, was, labels)}
                         for alert, labels in fleet.expected_alerts(was) if alert == unlocated]
            tests += [{"eval_time": f"{BEFORE - 5}m", "alertname": a, "exp_alerts": then if a == unlocated else []}
                      for a in alerts if a != "QuorvelMemoryMetricsStale"]
            suite = {"rule_files": [self.alerts, self.rules], "evaluation_interval": "1m",
                     "tests": [{"interval": "1m", "input_series": series, "alert_rule_test": tests}]}
            path = os.path.join(scratch, "suite.yaml")
            with open(path, "w") as f:
                # JSON is YAML: no YAML library needed.
                json.dump(suite, f, indent=1)
            r = subprocess.run([self.promtool, "test", "rules", path], capture_output=True, text=True, timeout=600)
            self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-6000:])
            print(f"{len(machines)} machines, {len(series)} series, "
                  f"{sum(len(t['exp_alerts']) for t in tests)} alerts expected and raised", file=sys.stderr)

    def test_errors_are_counted_across_reboots_and_by_their_own_controller(self):
        """The command run every 5 minutes with one state folder: a machine
        that reboots every hour while a module gains 8 corrected errors an
        hour (no boot's counters pass 10, yet it fires within 3 hours), and
        one whose other controller's counters are reset while a slot of the
        first holds 5,000 errors a month old (it stays quiet)."""
        every, hours = 5, 8
        with tempfile.TemporaryDirectory(prefix="quorvel-reboots-") as scratch:
            with open(os.path.join(fleet.TABLES, "repeated-slot-names.dmi"), "rb") as f:
                table = f.read()
            path = os.path.join(scratch, "table.dmi")
            with open(path, "wb") as f:
                f.write(table)

            def run(name, controllers_at):
                state = os.path.join(scratch, name)
                samples = []
                for step in range(hours * 60 // every):
                    tree = smbios_testing.edac_tree(os.path.join(scratch, f"{name}-edac{step}"), controllers_at(step))
                    samples.append(fleet.parse(fleet.metrics(["--edac", tree, path], "--state", state)))
                return samples

            def rebooting(step):
                minutes = step * every % 60  # since this hour's boot
                return ghes(8 * minutes // 60, 0, minutes * 60 + 60)

            def other_reset(step):
                minute = step * every
                # mc1's counters reset at 4 hours.
                other = (minute - 240) * 60 + 60 if minute >= 240 else 86400 + minute * 60
                return ghes(5000, 0, 30 * 86400 + minute * 60, other)

            machines = {"rebooting": run("rebooting", rebooting), "other-reset": run("other-reset", other_reset)}
            series = []
            for name, samples in machines.items():
                machine = (("instance", name), ("job", JOB))
                for key in sorted({k for s in samples for k in s}):
                    family, labels = key
                    series.append({"series": selector(family, labels + machine),
                                   "values": " ".join("_" if key not in s else repr(s[key]) for s in samples)})
            window = fleet._seconds(fleet.config()["correctedErrorsWindow"]) // 60
            rising = "QuorvelMemoryCorrectedErrorsRising"
            tests = []
            for at in (180, hours * 60 - every):
                m = fleet.Machine("rebooting", machines["rebooting"][max(0, (at - window) // every)]
                                  if at >= window else {}, machines["rebooting"][at // every])
                labels = [ls for ls in fleet.of(m.after, "quorvel_memory_module_corrected_errors_total")
                          if dict(ls)["index"] == "0"]
                tests.append({"eval_time": f"{at}m", "alertname": rising, "exp_alerts": [{
                    "exp_labels": dict(labels[0] + (("instance", "rebooting"), ("job", JOB)), severity="warning"),
                    "exp_annotations": fleet.expected_annotations(rising, m, labels[0])}]})
            for at in range(30, hours * 60, 30):
                tests.append({"eval_time": f"{at}m", "alertname": "QuorvelMemoryErrorsUnattributed", "exp_alerts": []})
            # Not before 10 errors have come, and never on the other machine.
            tests.append({"eval_time": "60m", "alertname": rising, "exp_alerts": []})
            suite = {"rule_files": [self.alerts, self.rules], "evaluation_interval": "1m",
                     "tests": [{"interval": f"{every}m", "input_series": series, "alert_rule_test": tests},
                               {"interval": f"{every}m",
                                "input_series": [x for x in series if 'instance="other-reset"' in x["series"]],
                                "alert_rule_test": [{"eval_time": f"{at}m", "alertname": rising, "exp_alerts": []}
                                                    for at in range(30, hours * 60, 30)]}]}
            suite_path = os.path.join(scratch, "suite.yaml")
            with open(suite_path, "w") as f:
                json.dump(suite, f, indent=1)
            r = subprocess.run([self.promtool, "test", "rules", suite_path], capture_output=True, text=True,
                               timeout=300)
            self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-6000:])

    def test_a_missing_module_is_reported_across_a_change_of_version(self):
        """Phases of an hour, the real command's series in each. Upgrade:
        a version without a state, the module pulled; then a state's first
        run, which accepts what is fitted; then an operator's acceptance.
        Downgrade: a state that says the module is missing; then a version
        without one; then the state again. The alert of each phase is the
        record's, from the phase before and this one."""
        with tempfile.TemporaryDirectory(prefix="quorvel-versions-") as scratch:
            desktop, pulled = desktop_and_pulled(scratch)
            up, down = os.path.join(scratch, "up"), os.path.join(scratch, "down")
            try:
                phases = {
                    "upgrade": [fleet.parse(fleet.metrics([desktop])), fleet.parse(fleet.metrics([pulled])),
                                fleet.parse(fleet.metrics([pulled], "--state", up))],
                    "downgrade": [fleet.parse(fleet.metrics([desktop], "--state", down)),
                                  fleet.parse(fleet.metrics([pulled], "--state", down)),
                                  fleet.parse(fleet.metrics([pulled])),
                                  fleet.parse(fleet.metrics([pulled], "--state", down))],
                }
                subprocess.run([fleet.WITH, pulled, fleet.CLI, "--accept", "--state", up], check=True,
                               capture_output=True)
                phases["upgrade"].append(fleet.parse(fleet.metrics([pulled], "--state", up)))
            except fleet.Skip as e:
                self.skipTest(str(e))
            hour = 60
            groups, fired = [], {}
            for name, samples in phases.items():
                series, tests = [], []
                groups.append({"interval": "1m", "input_series": series, "alert_rule_test": tests})
                machine = (("instance", name), ("job", JOB))
                for key in sorted({k for p in samples for k in p}):
                    family, labels = key
                    series.append({"series": selector(family, labels + machine),
                                   "values": values([(p.get(key), hour) for p in samples])})
                for i, p in enumerate(samples):
                    # What the rules remember is of every phase before: the
                    # most each series was.
                    before = {}
                    for q in samples[:i]:
                        for key, v in q.items():
                            before[key] = max(before.get(key, v), v)
                    m = fleet.Machine(name, before, p)
                    for alert in ("QuorvelMemoryModuleMissing", "QuorvelMemoryModuleMissingWithoutState"):
                        want = [{"exp_labels": dict(ls + machine, severity="warning"),
                                 "exp_annotations": fleet.expected_annotations(alert, m, ls)}
                                for a, ls in fleet.expected_alerts(m) if a == alert]
                        fired[(name, i, alert)] = len(want)
                        tests.append({"eval_time": f"{i * hour + hour - 5}m", "alertname": alert,
                                      "exp_alerts": want})
            self.assertEqual({k for k, n in fired.items() if n}, {
                ("upgrade", 1, "QuorvelMemoryModuleMissingWithoutState"),
                ("upgrade", 2, "QuorvelMemoryModuleMissingWithoutState"),
                ("downgrade", 1, "QuorvelMemoryModuleMissing"),
                ("downgrade", 2, "QuorvelMemoryModuleMissingWithoutState"),
                ("downgrade", 3, "QuorvelMemoryModuleMissing")}, "the records: one alert a phase, until accepted")
            suite = {"rule_files": [self.alerts, self.rules], "evaluation_interval": "1m", "tests": groups}
            path = os.path.join(scratch, "suite.yaml")
            with open(path, "w") as f:
                json.dump(suite, f, indent=1)
            r = subprocess.run([self.promtool, "test", "rules", path], capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-6000:])

    def test_a_missing_module_still_alerts_a_week_on(self):
        with tempfile.TemporaryDirectory(prefix="quorvel-rules-") as scratch:
            desktop, pulled = desktop_and_pulled(scratch)
            state = os.path.join(scratch, "state")
            try:
                fleet.metrics([desktop], "--state", state)
                after = fleet.parse(fleet.metrics([pulled], "--state", state))
            except fleet.Skip as e:
                self.skipTest(str(e))
            machine = (("instance", "pulled"), ("job", JOB))
            days = 9  # a sample every 5 minutes
            series = [{"series": selector(family, labels + machine), "values": values([(v, days * 288)])}
                      for (family, labels), v in after.items()]
            m = fleet.Machine("pulled", after, after)
            want = [{"exp_labels": dict(labels + machine, severity="warning"),
                     "exp_annotations": fleet.expected_annotations(alert, m, labels)}
                    for alert, labels in fleet.expected_alerts(m)]
            self.assertEqual(len(want), 1)
            suite = {"rule_files": [self.alerts, self.rules], "evaluation_interval": "5m",
                     "tests": [{"interval": "5m", "input_series": series, "alert_rule_test": [
                         {"eval_time": f"{days * 24 - 1}h", "alertname": "QuorvelMemoryModuleMissing",
                          "exp_alerts": want}]}]}
            path = os.path.join(scratch, "suite.yaml")
            with open(path, "w") as f:
                json.dump(suite, f)
            r = subprocess.run([self.promtool, "test", "rules", path], capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-3000:])


if __name__ == "__main__":
    unittest.main()
