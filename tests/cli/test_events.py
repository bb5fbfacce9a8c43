#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The command on rasdaemon's database of error events: --replay's lines
exactly, the table of --errors, what Debian's own ras-mc-ctl reads of the
databases written here, and every kind of bad database: a clear message,
no crash, and the database and its folder left as they were."""

import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "prediction"))
import rasdaemon_db  # noqa: E402
from smbios_testing import parse_metrics, with_module  # noqa: E402

CLI = os.environ.get("QUORVEL_CLI", "")
WITH = os.environ.get("QUORVEL_WITH_DMI_TABLE", "")
TABLES = os.environ.get("QUORVEL_TABLES", "")
SKIP = 77
T0 = 1767225600  # 2026-01-01 00:00:00 UTC


def need_cli():
    if not CLI or not os.path.exists(CLI):
        raise unittest.SkipTest("the quorvel command not found")


def server():
    return os.path.join(TABLES, "server-2s-48slot.dmi")


def quorvel(*args, table=None):
    r = subprocess.run([WITH, table or server(), CLI, *args], capture_output=True, timeout=120)
    if r.returncode == SKIP:
        raise unittest.SkipTest(r.stderr.decode(errors="replace").strip())
    return r


def event(db, t, label, row, column, bank=2, rank=0, zone=0):
    db.execute(rasdaemon_db.INSERT, rasdaemon_db.row_values(
        t, 1, label, rasdaemon_db.skx_detail(rank, 1, bank, row, column), (row << 13) | (column << 3), zone))


def folder_state(folder):
    """Every file of the folder with its bytes' digest: what a read must leave."""
    out = {}
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        if os.path.islink(p):
            out[name] = "link:" + os.readlink(p)
        elif os.path.isfile(p):
            with open(p, "rb") as f:
                out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


class Replay(unittest.TestCase):
    """--errors --ras-db FILE --replay: one line per slot with events, in
    index order, the DIMMs no slot matches last; each change of the fault
    mode at the event that made it, and the first prediction."""

    def setUp(self):
        need_cli()
        self.dir = tempfile.mkdtemp(prefix="quorvel-events-")
        self.addCleanup(shutil.rmtree, self.dir)

    def made(self, schema):
        path = os.path.join(self.dir, f"{schema}.db")
        db = rasdaemon_db.create(path, schema)
        # Written out of time order, in zones of their own: the replay
        # goes by each event's time, not its id.
        event(db, T0 + 7200, "B1", 900, 8, zone=3600)        # B1: a column from its second row...
        event(db, T0 + 10, "B1", 100, 8, zone=-5 * 3600)
        for i in range(50):                                   # A2: one cell, fifty times, in bursts
            event(db, T0 + 100 + i, "A2", 5, 7)
        event(db, T0 + 9000, "NO SUCH SLOT", 1, 1)           # a DIMM no slot matches
        event(db, T0 + 20, "A1", 3, 3)                        # A1: a cell, then a lone upset elsewhere
        event(db, T0 + 30, "A1", 3, 3)
        event(db, T0 + 40, "A1", 60000, 900, bank=0, rank=1)
        db.close()
        return path

    def test_the_lines_as_the_interface_gives_them(self):
        for schema in sorted(rasdaemon_db.SCHEMAS):
            r = quorvel("--errors", "--ras-db", self.made(schema), "--replay")
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = [json.loads(x) for x in r.stdout.decode().splitlines()]
            self.assertEqual(lines, [
                {"index": 0, "slot": "A1", "bank": "Not Specified", "label": "A1", "events": 3,
                 "modes": [[T0 + 20, "cell"]], "predicted": None},
                {"index": 1, "slot": "A2", "bank": "Not Specified", "label": "A2", "events": 50,
                 "modes": [[T0 + 100, "cell"]], "predicted": None},
                {"index": 24, "slot": "B1", "bank": "Not Specified", "label": "B1", "events": 2,
                 "modes": [[T0 + 10, "cell"], [T0 + 7200, "column"]], "predicted": T0 + 7200},
                {"index": None, "slot": "", "bank": "", "label": "NO SUCH SLOT", "events": 1,
                 "modes": [[T0 + 9000, "cell"]], "predicted": None},
            ], schema)
            # Each line is the whole JSON object, keys in this order.
            self.assertTrue(r.stdout.decode().startswith('{"index":0,"slot":"A1","bank":"Not Specified","label"'))

    def test_the_threshold_option_moves_the_prediction(self):
        path = self.made("debian12")
        r = quorvel("--errors", "--ras-db", path, "--replay", "--predict-threshold", "1000000")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(all(json.loads(x)["predicted"] is None for x in r.stdout.decode().splitlines()))
        for bad in ("0", "-5", "x", "1e3", ""):
            r = quorvel("--errors", "--ras-db", path, "--predict-threshold", bad)
            self.assertEqual(r.returncode, 2, bad)
        self.assertEqual(quorvel("--replay").returncode, 2, "--replay goes with --errors")

    def test_the_table_of_errors_lists_each_slots_events(self):
        path = self.made("current")
        r = quorvel("--errors", "--ras-db", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("Located error events: rasdaemon's database", out)
        self.assertIn("56 events, 0 without a location, 1 joined to no slot", out)
        rows = [line.split() for line in out.splitlines() if line.split()[:1] in (["0"], ["1"], ["24"])]
        self.assertEqual([row[0] for row in rows], ["0", "1", "24"], out)

    def test_rasdaemons_own_tool_reads_every_database_written_here(self):
        ctl = shutil.which("ras-mc-ctl") or ("/usr/sbin/ras-mc-ctl" if os.path.exists("/usr/sbin/ras-mc-ctl") else None)
        if ctl is None:
            raise unittest.SkipTest("ras-mc-ctl not found (Debian: rasdaemon, libdbd-sqlite3-perl)")
        for schema in sorted(rasdaemon_db.SCHEMAS):
            path = self.made(schema)
            # ras-mc-ctl reads its own path alone: a private mount puts the
            # database there.
            ns = ["unshare", "--mount"] if os.getuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
            script = ('mkdir -p /var/lib/rasdaemon 2>/dev/null; mount -t tmpfs none /var/lib/rasdaemon && '
                      'cp "$1" /var/lib/rasdaemon/ras-mc_event.db && "$2" --summary && "$2" --errors')
            r = subprocess.run([*ns, "sh", "-c", script, "sh", path, ctl], capture_output=True, timeout=60)
            if r.returncode != 0 and b"mount" in r.stderr:
                raise unittest.SkipTest(f"no private mount here: {r.stderr!r}")
            self.assertEqual(r.returncode, 0, r.stderr)
            out = r.stdout.decode()
            self.assertIn("Corrected on DIMM Label(s): 'A2' location: 0:0:0:-1 errors: 50", out, schema)
            self.assertNotIn("error", r.stderr.decode().lower(), schema)


def metric(text, name, **labels):
    """The value of the one sample of `name` whose labels include `labels`."""
    got = [v for n, ls, v in parse_metrics(text) if n == name and all(ls.get(k) == v2 for k, v2 in labels.items())]
    if len(got) != 1:
        raise AssertionError(f"{name} {labels}: {len(got)} samples")
    return got[0]


class TimerEvents(unittest.TestCase):
    """The timer's run (--prometheus --state) reads the rows past its
    cursor alone, counts each event once across a database replaced or cut
    short, begins a new track for a replaced module, and says so."""

    def setUp(self):
        need_cli()
        self.dir = tempfile.mkdtemp(prefix="quorvel-timer-events-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.state = os.path.join(self.dir, "state")
        self.db = os.path.join(self.dir, "ras.db")

    def add(self, rows, start, label="A1", column=8, path=None):
        db = rasdaemon_db.create(path or self.db)
        for i in range(rows):
            event(db, int(time.time()) - 3600 + start + i, label, 100 + start + i, column)
        db.close()

    def timer(self, *more, table=None):
        r = quorvel("--prometheus", "--state", self.state, "--ras-db", self.db, *more, table=table)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode(), r.stderr.decode()

    def test_each_event_counts_once(self):
        self.add(3, 0)
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 3)
        self.assertEqual(metric(out, "quorvel_memory_events_source_info", source="rasdaemon"), 1)
        self.assertEqual(metric(out, "quorvel_memory_module_fault_mode", slot="A1", mode="column"), 1)
        self.assertEqual(metric(out, "quorvel_memory_module_failure_predicted", slot="A1"), 1)
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 3, "no new row, nothing counted")
        self.add(2, 10)
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 5)
        self.assertEqual(metric(out, "quorvel_memory_module_error_events_total", slot="A1", match="label"), 5)
        # Rotated: a copy of the same rows under a new inode, then a row
        # more. Only the new row counts.
        shutil.copy(self.db, self.db + ".new")
        os.replace(self.db + ".new", self.db)
        self.add(1, 20)
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 6)
        # Cut short: rasdaemon's database removed and begun again.
        os.unlink(self.db)
        self.add(1, 30)
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 7)

    def test_a_rotated_database_longer_than_a_run_reads_counts_nothing_twice(self):
        # More rows than one run reads: the rotated copy takes two runs to
        # read through, and the second must not count its old rows again.
        history = 250000
        db = rasdaemon_db.create(self.db)
        db.execute("BEGIN")
        db.executemany(rasdaemon_db.INSERT, (rasdaemon_db.row_values(
            T0 + i, 1, "A1", rasdaemon_db.skx_detail(0, 1, 2, 5, 7), i << 12) for i in range(history)))
        db.execute("COMMIT")
        db.close()
        for _ in range(3):
            out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_total"), history)
        shutil.copy(self.db, self.db + ".new")
        os.replace(self.db + ".new", self.db)
        db = rasdaemon_db.create(self.db)
        event(db, T0 + history + 10, "A1", 5, 7)
        db.close()
        for _ in range(3):
            out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_total"), history + 1)
        self.assertEqual(metric(out, "quorvel_memory_events_backlog"), 0)

    def test_without_a_database_the_state_gains_no_file(self):
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_source_info", source="edac"), 1)
        self.assertEqual(sorted(os.listdir(self.state)), ["accepted.json", "changes.jsonl", "lock"])

    def test_a_replaced_module_begins_a_new_track(self):
        self.add(3, 0)
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_module_failure_predicted", slot="A1"), 1)
        table = os.path.join(self.dir, "replaced.dmi")
        with open(server(), "rb") as f:
            data = f.read()
        with open(table, "wb") as f:
            f.write(with_module(data, 0, serial="NEW0001"))
        out, _ = self.timer(table=table)
        self.assertNotIn('slot="A1"', "".join(line for line in out.splitlines(keepends=True)
                                              if line.startswith("quorvel_memory_module_failure")))

    def test_a_damaged_events_file_is_set_aside(self):
        self.add(1, 0)
        self.timer()
        with open(os.path.join(self.state, "events.json"), "w") as f:
            f.write("{not json")
        out, err = self.timer()
        self.assertIn("set aside", err)
        self.assertTrue(os.path.exists(os.path.join(self.state, "events.json.set-aside")))
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 1, "counting begins again")

    def test_a_database_that_cannot_be_read_keeps_the_cursor(self):
        self.add(2, 0)
        self.timer()
        with open(self.db + "-journal", "wb") as f:
            f.write(b"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7" + b"\0" * 504)
        out, err = self.timer()
        self.assertIn("rasdaemon kept writing", err)
        self.assertEqual(metric(out, "quorvel_memory_events_read_ok"), 0)
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 2)
        os.unlink(self.db + "-journal")
        self.add(1, 5)
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_read_ok"), 1)
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 3)

    def test_the_inventory_gives_each_slots_events(self):
        self.add(3, 0)
        for args in (["--ras-db", self.db], ["--ras-db", self.db, "--state", self.state]):
            r = quorvel("--inventory", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
            doc = json.loads(r.stdout)
            events = doc["slots"][0]["events"]
            self.assertEqual((events["mode"], events["events"], events["match"]), ("column", 3, "label"), args)
            self.assertIsNotNone(events["predicted"])
            self.assertNotIn("events", doc["slots"][1])
            try:
                import jsonschema
            except ImportError:
                continue
            with open(os.path.join(HERE, "..", "..", "schemas", "inventory-1.schema.json")) as f:
                jsonschema.validate(doc, json.load(f))


def fake_tracefs(root, instance=True, clock="[local] global counter uptime perf mono mono_raw boot",
                 stats=(0, 0)):
    """A tracefs tree as the kernel shows it: the ras:mc_event event, and
    where `instance`, quorvel's instance as mkdir makes it (its defaults),
    with one CPU whose stats give `stats` (overrun, dropped events)."""
    os.makedirs(os.path.join(root, "events", "ras", "mc_event"))
    os.makedirs(os.path.join(root, "instances"))
    if not instance:
        return None
    dir = os.path.join(root, "instances", "quorvel")
    os.makedirs(os.path.join(dir, "events", "ras", "mc_event"))
    os.makedirs(os.path.join(dir, "per_cpu", "cpu0"))
    for name, text in (("trace_pipe", ""), ("trace_clock", clock + "\n"), ("buffer_size_kb", "7 (expanded: 1408)\n"),
                       ("tracing_on", "1\n"), ("events/ras/mc_event/enable", "0\n")):
        with open(os.path.join(dir, name), "w") as f:
            f.write(text)
    set_stats(dir, *stats)
    return dir


def set_stats(dir, overrun, dropped):
    with open(os.path.join(dir, "per_cpu", "cpu0", "stats"), "w") as f:
        f.write(f"entries: 0\noverrun: {overrun}\ncommit overrun: 99\nbytes: 0\noldest event ts:  0.000000\n"
                f"now ts:  100.000000\ndropped events: {dropped}\nread events: 0\n")


def trace_line(t, label, row, column, comm="kworker/3:1"):
    """One line of trace_pipe, at Unix time `t` on the boot clock: the
    context as the kernel writes it, then mc_event as ras_event.h prints it."""
    boot = t - (time.time() - time.clock_gettime(time.CLOCK_BOOTTIME))
    detail = rasdaemon_db.skx_detail(0, 1, 2, row, column)
    return (f"{comm:>16}-212     [003] d.h1. {boot:12.6f}: mc_event: 1 Corrected error: memory read error on "
            f"{label} (mc:0 location:0:0:-1 address:0x{(row << 13) | (column << 3):08x} grain:32 "
            f"syndrome:0x00000000 {detail})\n")


class TraceInstance(unittest.TestCase):
    """Where rasdaemon is absent: --tracing makes quorvel's tracefs instance
    (or sets the one there), the timer drains it and counts each event once
    with what the kernel lost, and rasdaemon's database, once there, takes
    over and the instance goes. A fake tracefs tree stands in for the
    kernel's, as the EDAC tests' fake sysfs does."""

    def setUp(self):
        need_cli()
        self.dir = tempfile.mkdtemp(prefix="quorvel-trace-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.tree = os.path.join(self.dir, "tracing")
        self.state = os.path.join(self.dir, "state")
        # rasdaemon's database, absent unless a test writes it.
        self.db = os.path.join(self.dir, "ras.db")

    def run_in(self, *args):
        r = subprocess.run([WITH, "--tracefs", self.tree, server(), CLI, *args], capture_output=True, timeout=120)
        if r.returncode == SKIP:
            raise unittest.SkipTest(r.stderr.decode(errors="replace").strip())
        return r

    def read(self, name):
        with open(os.path.join(self.tree, "instances", "quorvel", name)) as f:
            return f.read().strip()

    def timer(self):
        r = self.run_in("--prometheus", "--state", self.state, "--ras-db", self.db)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode(), r.stderr.decode()

    def test_tracing_sets_the_instance_up_once(self):
        fake_tracefs(self.tree)
        r = self.run_in("--tracing", "--ras-db", self.db)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"set the tracefs instance", r.stderr)
        self.assertEqual([self.read(n) for n in ("buffer_size_kb", "trace_clock", "events/ras/mc_event/enable")],
                         ["2048", "boot", "1"])
        # Set, it is left alone: a new clock or size would empty the buffer.
        clock = os.path.join(self.tree, "instances", "quorvel", "trace_clock")
        os.chmod(clock, 0o444)
        r = self.run_in("--tracing", "--ras-db", self.db)
        self.assertEqual((r.returncode, r.stderr), (0, b""))

    def test_tracing_where_it_cannot_or_need_not(self):
        cases = [
            # (what, the tree, status, said, the instance left)
            ("no tracefs mounted", None, 0, b"", False),
            ("a kernel without the event", "no-event", 0, b"", False),
            ("mkdir makes no instance", "no-instance", 1, b"no tracefs instance", False),
        ]
        for what, kind, status, said, left in cases:
            with self.subTest(what):
                shutil.rmtree(self.tree, ignore_errors=True)
                os.makedirs(self.tree)
                if kind == "no-event":
                    os.makedirs(os.path.join(self.tree, "instances"))
                elif kind == "no-instance":
                    fake_tracefs(self.tree, instance=False)
                r = self.run_in("--tracing", "--ras-db", self.db)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(said, r.stderr)
                self.assertEqual(os.path.exists(os.path.join(self.tree, "instances", "quorvel")), left)

    def test_rasdaemons_database_takes_over(self):
        fake_tracefs(self.tree, instance=False)
        # The kernel's rmdir takes the instance's files; the fake's cannot.
        os.makedirs(os.path.join(self.tree, "instances", "quorvel"))
        rasdaemon_db.create(self.db).close()
        r = self.run_in("--tracing", "--ras-db", self.db)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"removed the tracefs instance", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tree, "instances", "quorvel")))

    def test_the_timer_drains_the_instance(self):
        dir = fake_tracefs(self.tree, clock="local global [boot]", stats=(4, 1))
        now = int(time.time())
        pipe = os.path.join(dir, "trace_pipe")
        with open(pipe, "wb") as f:
            f.write("".join(trace_line(now - 300 + i, "A1", 100 + i, 8) for i in range(3)).encode())
            f.write(b"garbage that is no event\n" + b"x" * 20000 + b"\n")
            # A label that is not UTF-8, cut short of its place: skipped.
            f.write(b"  a-1 [000] .... 1.000000: mc_event: 1 Corrected error: on \xff\xfe (mc:0\n")
        out, err = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_source_info", source="tracefs"), 1)
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 3)
        self.assertEqual(metric(out, "quorvel_memory_events_bad_rows_total"), 3)
        self.assertEqual(metric(out, "quorvel_memory_events_lost_total"), 5)
        self.assertEqual(metric(out, "quorvel_memory_module_fault_mode", slot="A1", mode="column"), 1)
        self.assertEqual(metric(out, "quorvel_memory_module_failure_predicted", slot="A1"), 1)
        self.assertIn("the kernel lost 5 memory error events", err)
        # The kernel dropped what was read; one event more, and the same
        # instance's counts grown by 2.
        with open(pipe, "w") as f:
            f.write(trace_line(now - 10, "A1", 200, 8))
        set_stats(dir, 6, 1)
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 4)
        self.assertEqual(metric(out, "quorvel_memory_events_lost_total"), 7)
        # Made again (a reboot): its counts begin at zero and all count.
        shutil.rmtree(self.tree)
        dir = fake_tracefs(self.tree, clock="[boot]", stats=(3, 0))
        out, _ = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 4)
        self.assertEqual(metric(out, "quorvel_memory_events_lost_total"), 10)
        # A look shows what the timer kept, and drains nothing: where
        # rasdaemon's own database is absent, as --errors reads that first.
        with open(os.path.join(dir, "trace_pipe"), "w") as f:
            f.write(trace_line(now - 5, "A1", 300, 8))
        if os.path.exists("/var/lib/rasdaemon/ras-mc_event.db"):
            self.skipTest("rasdaemon's database is on this machine")
        r = self.run_in("--errors", "--state", self.state)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Located error events: the kernel's, kept by the timer in", r.stdout.decode())
        self.assertIn("4 events, 0 without a location, 0 joined to no slot, 10 lost", r.stdout.decode())
        r = self.run_in("--inventory", "--state", self.state, "--ras-db", self.db)
        doc = json.loads(r.stdout)
        self.assertEqual((doc["slots"][0]["events"]["source"], doc["slots"][0]["events"]["events"]), ("tracefs", 5))

    def test_a_set_aside_file_and_lost_events_are_both_told(self):
        dir = fake_tracefs(self.tree, clock="[boot]", stats=(3, 0))
        self.timer()
        with open(os.path.join(self.state, "events.json"), "w") as f:
            f.write("{not json")
        set_stats(dir, 5, 0)
        out, err = self.timer()
        self.assertIn("set aside", err)
        self.assertIn("the kernel lost 5 memory error events", err)
        self.assertEqual(metric(out, "quorvel_memory_events_lost_total"), 5, "counting begins again")

    def test_an_instance_on_another_clock_is_not_read(self):
        dir = fake_tracefs(self.tree, clock="[local] global boot")
        with open(os.path.join(dir, "trace_pipe"), "w") as f:
            f.write(trace_line(int(time.time()), "A1", 1, 8))
        out, err = self.timer()
        self.assertEqual(metric(out, "quorvel_memory_events_read_ok"), 0)
        self.assertEqual(metric(out, "quorvel_memory_events_total"), 0)
        self.assertIn('runs the clock "local"', err)


class BadDatabases(unittest.TestCase):
    """Each bad database gives a clear message and no crash, and the
    database, its folder and the run's output stay whole."""

    def setUp(self):
        need_cli()
        self.dir = tempfile.mkdtemp(prefix="quorvel-bad-events-")
        self.addCleanup(shutil.rmtree, self.dir)

    def good(self, name="good.db", rows=3):
        path = os.path.join(self.dir, name)
        db = rasdaemon_db.create(path)
        for i in range(rows):
            event(db, T0 + i, "A1", 1, i)
        db.close()
        return path

    def check(self, path, status, said, *more):
        before = folder_state(self.dir)
        r = quorvel("--errors", "--ras-db", path, *more)
        self.assertGreaterEqual(r.returncode, 0, "killed by a signal")
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertIn(said, r.stderr.decode(), path)
        self.assertEqual(folder_state(self.dir), before, "the read changed the database's folder")
        return r

    def test_each_bad_file(self):
        garbage = os.path.join(self.dir, "garbage.db")
        with open(garbage, "wb") as f:
            f.write(os.urandom(8192))
        empty = os.path.join(self.dir, "empty.db")
        open(empty, "wb").close()
        link = os.path.join(self.dir, "link.db")
        os.symlink(self.good(), link)
        damaged = self.good("damaged.db", rows=2000)
        with open(damaged, "r+b") as f:
            f.seek(4096 + 100)
            f.write(b"\xff" * 3000)
        foreign = os.path.join(self.dir, "foreign.db")
        db = sqlite3.connect(foreign)
        db.execute("CREATE TABLE mc_event (id INTEGER PRIMARY KEY, timestamp TEXT)")
        db.commit()
        db.close()
        none = os.path.join(self.dir, "none.db")
        db = sqlite3.connect(none)
        db.execute("CREATE TABLE other (x)")
        db.commit()
        db.close()
        cases = [
            (garbage, "not an SQLite database"),
            (empty, "empty"),
            (link, "a symbolic link"),
            (damaged, "malformed"),
            (foreign, "no such column"),
            (none, "no such table"),
            (os.path.join(self.dir, "absent.db"), "No such file or directory"),
            (self.dir, "not a regular file"),
        ]
        for path, said in cases:
            with self.subTest(path=os.path.basename(path)):
                self.check(path, 1, said)
                self.check(path, 1, said, "--replay")

    def test_a_write_under_way_is_never_read_as_done(self):
        # A hot journal beside it: rasdaemon is inside a transaction. The
        # run says so and reads nothing rather than half a write.
        path = self.good()
        with open(path + "-journal", "wb") as f:
            f.write(b"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7" + b"\0" * 504)
        r = self.check(path, 1, "rasdaemon kept writing while it was read", "--replay")
        self.assertEqual(r.stdout, b"")

    def test_a_lock_held_by_another_neither_blocks_the_read_nor_is_taken(self):
        path = self.good()
        holder = sqlite3.connect(path, timeout=0, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        r = quorvel("--errors", "--ras-db", path, "--replay")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout.decode())["events"], 3)
        holder.execute("COMMIT")
        # And a writer that never waits still writes while the command reads.
        writer = sqlite3.connect(path, timeout=0, isolation_level=None)
        proc = subprocess.Popen([WITH, server(), CLI, "--errors", "--ras-db", path, "--replay"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for i in range(200):
            event(writer, T0 + 100 + i, "A1", 2, i)
        proc.communicate(timeout=60)
        writer.close()

    def test_rows_whose_fields_are_garbage(self):
        path = self.good()
        db = sqlite3.connect(path, isolation_level=None)
        ok = rasdaemon_db.row_values(T0 + 50, 1, "A1", rasdaemon_db.skx_detail(0, 0, 0, 9, 9), 0)
        bad_rows = [
            ("garbage",) + ok[1:],                            # a timestamp that is no time
            ("2026-01-01 00:00:00",) + ok[1:],                # no zone
            ok[:1] + ("many",) + ok[2:],                      # a count that is no number
            ok[:1] + (10 ** 12,) + ok[2:],                    # a count no storm gives
        ]
        for row in bad_rows:
            db.execute(rasdaemon_db.INSERT, row)
        long_label = "A1" + "x" * 100000
        db.execute(rasdaemon_db.INSERT, ok[:4] + (long_label,) + ok[5:])
        db.execute(rasdaemon_db.INSERT, ok[:12] + ("Row:0x" + "f" * 100000 + " Column:" + "9" * 50,))
        db.execute("INSERT INTO mc_event (timestamp, err_count, err_type, label, driver_detail) "
                   "VALUES (?, 1, 'Corrected', CAST(X'41ff3ce2' AS TEXT), NULL)", (ok[0],))
        db.execute("INSERT INTO mc_event (timestamp, err_count, err_type, label, mc, address) "
                   "VALUES (?, 1, X'00ff', 'A1', 'x', 'y')", (ok[0],))
        db.close()
        r = self.check(path, 0, "skipped 4 rows", "--replay")
        lines = [json.loads(x) for x in r.stdout.decode().splitlines()]
        self.assertEqual(sum(x["events"] for x in lines), 3 + 4, lines)
        labels = {x["label"] for x in lines}
        self.assertIn("A\ufffd<\ufffd", labels, "a label that is not UTF-8 comes out as valid JSON")
        self.assertTrue(all(len(x["label"]) <= 256 for x in lines))
        r = self.check(path, 0, "skipped 4 rows")
        self.assertIn("Located error events", r.stdout.decode())

    def test_a_huge_sparse_file_is_read_within_bounds(self):
        path = self.good()
        with open(path, "r+b") as f:
            f.truncate(8 << 30)
        r = quorvel("--errors", "--ras-db", path, "--replay")
        self.assertGreaterEqual(r.returncode, 0)
        self.assertIn(r.returncode, (0, 1), r.stderr)


if __name__ == "__main__":
    unittest.main()
