"""Tests of the Python module on the built library. The build passes:
QUORVEL_TEST_LIBRARY (the .so), QUORVEL_TEST_TABLES (generated tables) and
QUORVEL_TEST_WITH_DMI_TABLE (tools/with-dmi-table)."""

import ctypes
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import quorvel  # noqa: E402

LIBRARY = os.environ.get("QUORVEL_TEST_LIBRARY", "")
TABLES = os.environ.get("QUORVEL_TEST_TABLES", "")
WITH = os.environ.get("QUORVEL_TEST_WITH_DMI_TABLE", "")
SKIP = 77


def in_namespace(table_args, code, env=None):
    """Runs Python `code` with the module, seeing `table_args` at the fixed
    path; returns its standard output parsed as JSON."""
    cmd = [WITH, *table_args, sys.executable, "-c",
           f"import sys; sys.path.insert(0, {HERE!r}); import json, quorvel; {code}"]
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if r.returncode == SKIP:
        raise unittest.SkipTest("cannot make a private mount namespace (needs root)")
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return json.loads(r.stdout)


class Module(unittest.TestCase):
    def setUp(self):
        quorvel.load(LIBRARY)

    def test_version(self):
        self.assertEqual(quorvel.version(), "1.0.0")

    def test_total_matches_the_kernel(self):
        with open("/proc/meminfo") as f:
            kib = next(int(l.split()[1]) for l in f if l.startswith("MemTotal:"))
        self.assertEqual(quorvel.total_mb(), kib // 1024)

    def test_every_function_has_its_result_type(self):
        lib = quorvel.load()
        self.assertIs(lib.quorvel_total_mb.restype, ctypes.c_int)
        self.assertIs(lib.quorvel_slot_count.restype, ctypes.c_int)
        for name in ("quorvel_version", "quorvel_last_error", "quorvel_get_json"):
            self.assertIs(getattr(lib, name).restype, ctypes.c_char_p, name)

    def test_a_path_that_does_not_load_raises(self):
        with self.assertRaises(OSError):
            quorvel.load("/nonexistent/libquorvel.so.1")


class EndToEnd(unittest.TestCase):
    def test_report_as_a_dict(self):
        got = in_namespace([os.path.join(TABLES, "desktop-4slot.dmi")],
                           f"quorvel.load({LIBRARY!r}); r = quorvel.report(); "
                           "print(json.dumps([r, r.error, quorvel.slot_count(), type(r).__name__]))")
        r, error, count, kind = got
        self.assertIsNone(error)
        self.assertEqual(count, 2)
        self.assertEqual(kind, "Report")
        self.assertEqual([s["slot"] for s in r["slots"]], ["DIMM A1", "DIMM A2", "DIMM B1", "DIMM B2"])
        self.assertEqual(r["slots"][0]["size_mb"], 16384)
        self.assertEqual(r["slots"][0]["manufacturer"], "Kingston")
        self.assertEqual(r["slots"][1], {"slot": "DIMM A2", "size_mb": 0})

    def test_an_unreadable_table_gives_its_reason(self):
        got = in_namespace(["--none"], f"quorvel.load({LIBRARY!r}); r = quorvel.report(); "
                                       "print(json.dumps([r, r.error, quorvel.slot_count(), quorvel.last_error()]))")
        r, error, count, last = got
        self.assertEqual(r["slots"], [])
        self.assertEqual(error, "cannot open DMI table (need root)")
        self.assertEqual(count, -1)
        self.assertEqual(last, error)

    def test_found_by_the_module_setting_and_by_soname(self):
        libdir = os.path.dirname(LIBRARY)
        by_setting = in_namespace(["--none"], f"quorvel.library_path = {LIBRARY!r}; print(json.dumps(quorvel.version()))")
        self.assertEqual(by_setting, "1.0.0")
        env = dict(os.environ, LD_LIBRARY_PATH=libdir)
        by_soname = in_namespace(["--none"], "print(json.dumps(quorvel.version()))", env=env)
        self.assertEqual(by_soname, "1.0.0")


if __name__ == "__main__":
    unittest.main()
