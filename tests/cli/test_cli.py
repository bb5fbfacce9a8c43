# SPDX-License-Identifier: MIT
"""The quorvel command end to end, on tables put at the kernel's fixed path
by tools/with-dmi-table: every output format against the library's own
report, failures, --write, and a real node exporter serving what the
command wrote.

The build passes, through CTest: QUORVEL_CLI (the command), QUORVEL_PROBE
(a C program that prints the library's report), QUORVEL_WITH_DMI_TABLE,
QUORVEL_TABLES (the generated tables) and QUORVEL_SAMPLES (real tables,
which may be absent)."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

CLI = os.environ.get("QUORVEL_CLI", "")
PROBE = os.environ.get("QUORVEL_PROBE", "")
WITH = os.environ.get("QUORVEL_WITH_DMI_TABLE", "")
TABLES = os.environ.get("QUORVEL_TABLES", "")
SAMPLES = os.environ.get("QUORVEL_SAMPLES", "")
VERSION = os.environ.get("QUORVEL_VERSION", "")
SKIP = 77

BUILDER_TABLES = ["desktop-4slot", "server-2s-48slot", "laptop-soldered", "old-machine", "vm-128slot",
                  "report-limit", "repeated-slot-names", "damaged-nasty-strings", "damaged-length-past-end"]


def need(path, what):
    if not path or not os.path.exists(path):
        raise unittest.SkipTest(f"{what} not found")


def tool(name, package):
    path = shutil.which(name) or (f"/usr/bin/{name}" if os.path.exists(f"/usr/bin/{name}") else None)
    if path is None:
        raise unittest.SkipTest(f"{name} not found (Debian: {package})")
    return path


def tables():
    """(name, path) of the generated tables, then of the real ones."""
    out = [(n, os.path.join(TABLES, n + ".dmi")) for n in BUILDER_TABLES]
    if SAMPLES and os.path.isdir(SAMPLES):
        out += [(f, os.path.join(SAMPLES, f)) for f in sorted(os.listdir(SAMPLES)) if f.endswith(".dmi")]
    return out


def run(how, *cmd, check_status=None):
    """Runs cmd under with-dmi-table `how` (a list); returns the finished process."""
    r = subprocess.run([WITH, *how, *cmd], capture_output=True, timeout=60)
    if r.returncode == SKIP:
        raise unittest.SkipTest(r.stderr.decode(errors="replace").strip())
    if check_status is not None and r.returncode != check_status:
        raise AssertionError(f"{cmd}: exit {r.returncode}, not {check_status}: {r.stderr!r}")
    return r


def parse_metrics(text):
    """[(name, {label: value}, value)] of the samples of a text exposition."""
    samples = []
    line_re = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
    label_re = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(?:,|$)')
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = line_re.match(line)
        assert m, f"not a sample: {line!r}"
        labels = {}
        if m.group(2):
            pos = 0
            for lm in label_re.finditer(m.group(2)):
                assert lm.start() == pos, f"bad labels: {line!r}"
                pos = lm.end()
                labels[lm.group(1)] = re.sub(r'\\(.)', lambda e: "\n" if e.group(1) == "n" else e.group(1),
                                             lm.group(2))
            assert pos == len(m.group(2)), f"bad labels: {line!r}"
        samples.append((m.group(1), labels, float(m.group(3))))
    return samples


class Formats(unittest.TestCase):
    """Every format on every table agrees with the library's report."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")
        cls.promtool = tool("promtool", "prometheus")

    def check_table(self, name, path):
        report_line, count = run([path], PROBE, "json", "count", check_status=0).stdout.decode().splitlines()
        report_line += "\n"
        report = json.loads(report_line)
        report["count"] = int(count)
        slots = report["slots"]

        got = run([path], CLI, "--json", check_status=0)
        self.assertEqual(got.stdout.decode(), report_line, name)
        self.assertEqual(got.stderr, b"", name)

        metrics = run([path], CLI, "--prometheus", check_status=0).stdout.decode()
        lint = subprocess.run([self.promtool, "check", "metrics"], input=metrics.encode(), capture_output=True)
        self.assertEqual(lint.returncode, 0, f"{name}: {lint.stdout!r} {lint.stderr!r}")
        self.assertTrue(metrics.endswith("\n"), name)
        samples = parse_metrics(metrics)
        series = [(n, tuple(sorted(ls.items()))) for n, ls, _ in samples]
        self.assertEqual(len(series), len(set(series)), f"{name}: a series repeats")
        self.check_values(name, report, samples)

        with_serials = run([path], CLI, "--prometheus", "--serials", check_status=0).stdout.decode()
        without = re.sub(r',serial="(?:[^"\\]|\\.)*"', "", with_serials)
        self.assertEqual(without, metrics, f"{name}: --serials changes more than the serial label")
        fitted = [s for s in slots if "type" in s]
        self.assertEqual(with_serials.count(',serial="'), len(fitted), name)

        rows = run([path], CLI, "--raw", "--noheadings", "-o", "INDEX,STATE", check_status=0).stdout.decode()
        self.assertEqual(rows.splitlines(),
                         [f"{i} {'fitted' if 'type' in s else 'empty'}" for i, s in enumerate(slots)], name)
        table = run([path], CLI, check_status=0).stdout.decode()
        self.assertIn(f"Slots described:          {len(slots)}\n", table, name)

    def check_values(self, name, report, samples):
        by_name = {}
        for n, ls, v in samples:
            by_name.setdefault(n, []).append((ls, v))
        slots = report["slots"]
        self.assertEqual(by_name["quorvel_memory_table_read_success"], [({}, 1.0)], name)
        self.assertNotIn("quorvel_memory_table_read_error_info", by_name, name)
        self.assertEqual(by_name["quorvel_memory_total_bytes"], [({}, report["total_mb"] * 1048576.0)], name)
        self.assertEqual(by_name["quorvel_memory_slots"], [({}, float(len(slots)))], name)
        fitted = {i: s for i, s in enumerate(slots) if "type" in s}
        self.assertEqual(by_name["quorvel_memory_modules"], [({}, float(report["count"]))], name)
        self.assertEqual(by_name.get("quorvel_memory_module_size_bytes", []),
                         [({"index": str(i), "slot": s["slot"]}, s["size_mb"] * 1048576.0 if i in fitted else 0.0)
                          for i, s in enumerate(slots)], name)
        self.assertEqual(by_name.get("quorvel_memory_module_info", []),
                         [({"index": str(i), "slot": s["slot"], "type": s["type"], "form_factor": s["form_factor"],
                            "manufacturer": s["manufacturer"], "part_number": s["part_number"]}, 1.0)
                          for i, s in fitted.items()], name)
        for family, key, scale in (("quorvel_memory_module_speed_transfers_per_second", "speed_mts", 1e6),
                                   ("quorvel_memory_module_configured_speed_transfers_per_second",
                                    "configured_speed_mts", 1e6),
                                   ("quorvel_memory_module_voltage_volts", "voltage_mv", 1e-3)):
            want = [({"index": str(i), "slot": s["slot"]}, s[key] * scale) for i, s in fitted.items() if s[key]]
            got = by_name.get(family, [])
            self.assertEqual([ls for ls, _ in got], [ls for ls, _ in want], f"{name}: {family}")
            for (_, g), (_, w) in zip(got, want):
                self.assertAlmostEqual(g, w, places=6, msg=f"{name}: {family}")

    def test_every_table(self):
        for name, path in tables():
            with self.subTest(table=name):
                self.check_table(name, path)


class Failures(unittest.TestCase):
    """Without a readable table every format is still printed; usage errors."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")

    def test_every_format_without_the_table(self):
        desktop = os.path.join(TABLES, "desktop-4slot.dmi")
        cases = [
            ("no table", ["--none"], "this machine has no SMBIOS table"),
            ("unreadable table", ["--unreadable", desktop], "only root may read the firmware table"),
        ]
        for what, how, hint in cases:
            for args in ([], ["--json"], ["--prometheus"], ["-P"]):
                with self.subTest(case=what, args=args):
                    r = run(how, CLI, *args, check_status=1)
                    err = r.stderr.decode()
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("quorvel: "), err)
                    self.assertIn("cannot open DMI table (need root)", err)
                    self.assertIn(hint, err)
                    out = r.stdout.decode()
                    if args == ["--json"]:
                        self.assertRegex(out, r'^\{"total_mb":-?\d+,"slots":\[\]\}\n$')
                    elif args == ["--prometheus"]:
                        self.assertIn("\nquorvel_memory_table_read_success 0\n", out)
                        self.assertIn('quorvel_memory_table_read_error_info{reason="cannot open DMI table '
                                      '(need root)"} 1\n', out)
                        self.assertIn("quorvel_memory_slots 0\n", out)
                        self.assertNotIn("quorvel_memory_modules", out)
                    elif args == ["-P"]:
                        self.assertEqual(out, "")
                    else:
                        self.assertIn("not read: cannot open DMI table (need root)", out)
                        self.assertIn("Slots described:          0\n", out)

    def test_bad_usage_is_one_line_and_exit_2(self):
        for args in (["-x"], ["--output", "NOSUCH"], ["--json", "--prometheus"], ["-r", "-P"], ["--write"],
                     ["--summary=sometimes"], ["extra"], ["--serials"]):
            with self.subTest(args=args):
                r = subprocess.run([CLI, *args], capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(len(r.stderr.decode().splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith(b"quorvel: "), r.stderr)

    def test_help_and_version(self):
        h = subprocess.run([CLI, "--help"], capture_output=True, timeout=30)
        self.assertEqual(h.returncode, 0)
        for col in (b"SLOT", b"SIZE", b"SERIAL", b"VOLTAGE", b"FORM"):
            self.assertIn(col, h.stdout)
        v = subprocess.run([CLI, "-V"], capture_output=True, timeout=30)
        self.assertEqual(v.stdout.decode(), f"quorvel {VERSION} (libquorvel {VERSION})\n")


class Write(unittest.TestCase):
    """--write replaces the file whole, or leaves it as it was."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")
        cls.table = os.path.join(TABLES, "desktop-4slot.dmi")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvel-write-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.target = os.path.join(self.dir, "quorvel.prom")

    def test_a_new_file_of_mode_0644_and_nothing_else(self):
        old = os.umask(0o077)
        self.addCleanup(os.umask, old)
        r = run([self.table], CLI, "--prometheus", "--write", self.target, check_status=0)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(os.listdir(self.dir), ["quorvel.prom"])
        self.assertEqual(os.stat(self.target).st_mode & 0o777, 0o644)
        with open(self.target) as f:
            self.assertIn("quorvel_memory_modules 2\n", f.read())

    def test_a_symlink_at_the_name_is_replaced_not_followed(self):
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("keep me\n")
        os.symlink(victim, self.target)
        run([self.table], CLI, "--json", "--write", self.target, check_status=0)
        self.assertFalse(os.path.islink(self.target))
        with open(victim) as f:
            self.assertEqual(f.read(), "keep me\n")
        with open(self.target) as f:
            self.assertTrue(f.read().startswith('{"total_mb":'))
        self.assertEqual(sorted(os.listdir(self.dir)), ["quorvel.prom", "victim"])

    def test_the_services_job_needs_no_capability(self):
        # As quorvel-textfile.service runs it: root without any capability,
        # the table and the directory both root's.
        setpriv = tool("setpriv", "util-linux")
        run([self.table], setpriv, "--bounding-set=-all", "--inh-caps=-all", "--", CLI, "--prometheus", "--write",
            self.target, check_status=0)
        with open(self.target) as f:
            self.assertIn("quorvel_memory_table_read_success 1\n", f.read())

    def test_a_failed_write_leaves_the_old_file(self):
        # Run without capabilities (with-dmi-table --unreadable), so that a
        # read-only directory stops root too.
        with open(self.target, "w") as f:
            f.write("old\n")
        os.chmod(self.dir, 0o555)
        self.addCleanup(os.chmod, self.dir, 0o755)
        r = run(["--unreadable", self.table], CLI, "--prometheus", "--write", self.target, check_status=1)
        self.assertIn(f"quorvel: cannot create a file in {self.dir}", r.stderr.decode())
        with open(self.target) as f:
            self.assertEqual(f.read(), "old\n")
        self.assertEqual(os.listdir(self.dir), ["quorvel.prom"])

    def test_a_directory_at_the_name_is_a_failure_that_leaves_nothing_behind(self):
        os.mkdir(self.target)
        r = run([self.table], CLI, "--json", "--write", self.target, check_status=1)
        self.assertIn(f"quorvel: cannot replace {self.target}", r.stderr.decode())
        self.assertEqual(os.listdir(self.dir), ["quorvel.prom"])


class NodeExporter(unittest.TestCase):
    """A real node exporter serves every slot of every table from the file
    the command wrote."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")
        exporter = tool("prometheus-node-exporter", "prometheus-node-exporter")
        cls.dir = tempfile.mkdtemp(prefix="quorvel-textfile-")
        os.chmod(cls.dir, 0o755)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        cls.url = f"http://127.0.0.1:{port}/metrics"
        cls.log = open(os.path.join(cls.dir, "exporter.log"), "w")
        cls.exporter = subprocess.Popen(
            [exporter, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
             "--collector.textfile", f"--collector.textfile.directory={cls.dir}"],
            stdout=cls.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                urllib.request.urlopen(cls.url, timeout=2).read()
                break
            except OSError:
                if cls.exporter.poll() is not None or time.monotonic() > deadline:
                    cls.tearDownClass()
                    raise AssertionError("the node exporter did not start")
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.exporter.terminate()
        try:
            cls.exporter.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.exporter.kill()
            cls.exporter.wait()
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_every_slot_of_every_table_is_served(self):
        target = os.path.join(self.dir, "quorvel.prom")
        for name, path in tables():
            with self.subTest(table=name):
                report = json.loads(run([path], PROBE, "json", check_status=0).stdout)
                run([path], CLI, "--prometheus", "--write", target, check_status=0)
                scraped = urllib.request.urlopen(self.url, timeout=10).read().decode()
                samples = parse_metrics("\n".join(l for l in scraped.splitlines()
                                                  if l.startswith(("quorvel_", "node_textfile_scrape_error"))))
                self.assertIn(("node_textfile_scrape_error", {}, 0.0), samples, name)
                served = sorted((int(ls["index"]), ls["slot"]) for n, ls, _ in samples
                                if n == "quorvel_memory_module_size_bytes")
                self.assertEqual(served, list(enumerate(s["slot"] for s in report["slots"])), name)


if __name__ == "__main__":
    unittest.main()
