# SPDX-License-Identifier: MIT
"""Fifty simulated machines and a real Prometheus: each machine is a node
exporter on 127.0.0.1 serving the file the real command wrote from a table
of its own (the builder's tables, and the real ones in ../shared/dmi-samples
where present). Prometheus scrapes them every second and evaluates the
mixin, its durations shortened. Then the fleet changes: one machine loses a
module, one gets a downclocked module, one's table becomes unreadable,
one's file is no longer refreshed, one has no table at all; and half the
fleet upgrades quorvel, from the version before, whose series lacked the
bank and the kind labels (the machine that loses a module upgrades at the
same time). Exactly the alerts computed from each machine's own series must
fire, on exactly those machines and slots: an upgrade alone raises none."""

import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

MACHINES = 50
BUILDER = ["desktop-4slot", "server-2s-48slot", "laptop-soldered", "old-machine", "vm-128slot", "report-limit",
           "cut-long-strings", "repeated-slot-names", "controls-in-strings", "damaged-nasty-strings"]
# Durations for a test of minutes: the file's age threshold stays, as the
# stale machine's file is dated hours back.
SHORT = "lookback: '30m', moduleMissingFor: '3s', capacityDroppedFor: '3s', tableUnreadableFor: '3s', " \
        "metricsStaleFor: '3s', moduleDownclockedFor: '3s', modulesMixedFor: '3s', kernelTotalLowFor: '3s'"
SETTLE_S = 90


def tables(count=MACHINES):
    """(name, path) of one table for each of `count` machines."""
    out = [(n, os.path.join(fleet.TABLES, n + ".dmi")) for n in BUILDER]
    samples = os.environ.get("QUORVEL_SAMPLES", "")
    if samples and os.path.isdir(samples):
        out += [(f[:-4], os.path.join(samples, f)) for f in sorted(os.listdir(samples)) if f.endswith(".dmi")]
    return [(f"m{i:02d}-{out[i % len(out)][0]}"[:60], out[i % len(out)][1]) for i in range(count)]


class SimulatedFleet(unittest.TestCase):
    def test_exactly_the_expected_alerts_fire(self):
        for what, path in (("the quorvel command", fleet.CLI), ("with-dmi-table", fleet.WITH)):
            if not path or not os.path.exists(path):
                self.skipTest(f"{what} not found")
        with tempfile.TemporaryDirectory(prefix="quorvel-fleet-") as scratch:
            os.chmod(scratch, 0o755)
            try:
                fleet.render_mixin(scratch, SHORT)
                machines = tables()
                f = fleet.Fleet(scratch, [n for n, _ in machines], scratch)
            except fleet.Skip as e:
                self.skipTest(str(e))
            try:
                self.run_fleet(f, machines, scratch)
            finally:
                f.stop()

    def run_fleet(self, f, machines, scratch):
        path = dict(machines)
        names = [n for n, _ in machines]
        older = {names[0]} | set(names[5::2])
        for name in names:
            f.write(name, [path[name]], older=name in older)
        before = {n: f.series(n) for n in names}
        f.start()
        # Let the lookback hold the fleet as it was.
        time.sleep(3)

        with open(path[names[0]], "rb") as t:
            desktop = t.read()
        lost, slow, unreadable, stale, gone = names[:5]
        variant = os.path.join(scratch, "variant.dmi")
        with open(variant, "wb") as t:
            t.write(fleet.with_device(desktop, 0, size_mb=0))
        f.write(lost, [variant])
        with open(path[slow], "rb") as t:
            server = t.read()
        with open(variant, "wb") as t:
            t.write(fleet.with_device(server, 0, configured_mts=1600))
        f.write(slow, [variant])
        f.write(unreadable, ["--unreadable", path[unreadable]])
        f.write(gone, ["--none"])
        hours_ago = time.time() - 4 * 3600
        os.utime(f.file(stale), (hours_ago, hours_ago))
        changed = {lost, slow, unreadable, stale, gone}
        for name in older - changed:
            f.write(name, [path[name]])

        after = {n: f.series(n) for n in names}
        want = set()
        for n in names:
            age = time.time() - os.stat(f.file(n)).st_mtime
            for alert, labels in fleet.expected_alerts(before[n], after[n], age, 0):
                want.add((alert, n, tuple(sorted(labels))))
        self.assertTrue(any(a == "QuorvelMemoryModuleMissing" and n == lost and dict(ls).get("index") == "0"
                            for a, n, ls in want), "the module pulled as its machine upgrades")
        # The upgrade gives the slots of these machines new series.
        self.assertFalse(any("bank" in dict(ls) for n in older for _, ls in before[n]))
        self.assertTrue(any("bank" in dict(ls) for n in older - changed for _, ls in after[n]))
        self.assertTrue(any(a == "QuorvelMemoryModuleDownclocked" and n == slow for a, n, _ in want))

        end = time.monotonic() + SETTLE_S
        got = set()
        while time.monotonic() < end:
            got = f.firing()
            if got == want:
                break
            time.sleep(0.5)
        self.assertEqual(sorted(got - want), [], "alerts that must not fire")
        self.assertEqual(sorted(want - got), [], "alerts that did not fire")
        # And they stay so: nothing else turns up a few evaluations on.
        time.sleep(4)
        self.assertEqual(f.firing(), want)
        quiet = [n for n in names if n not in changed and not any(m == n for _, m, _ in want)]
        print(f"{len(names)} machines: {len(want)} alerts fire as computed, on {len({m for _, m, _ in want})} "
              f"machines; {len(quiet)} of the others quiet", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
