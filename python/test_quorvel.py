# SPDX-License-Identifier: MIT
"""Tests of the Python module on a built library.

    cd python && python3 -m unittest

finds the library of a dev build (../build/dev), or the one named by
QUORVEL_LIBRARY; the build's test run names it, the generated tables,
tools/with-dmi-table and the release through QUORVEL_TEST_LIBRARY,
QUORVEL_TEST_TABLES, QUORVEL_TEST_WITH_DMI_TABLE and QUORVEL_TEST_VERSION
(else read from the public header). Tests that cannot run say why and
skip."""

import ctypes
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest
import warnings
from typing import Any, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import quorvel  # noqa: E402


def _first(*paths: Optional[str]) -> str:
    return next((p for p in paths if p and os.path.exists(p)), "")


LIBRARY = _first(os.environ.get("QUORVEL_TEST_LIBRARY"), os.environ.get("QUORVEL_LIBRARY"),
                 os.path.join(TOP, "build", "dev", "src", "libquorvel.so.1"))
TABLES = _first(os.environ.get("QUORVEL_TEST_TABLES"), os.path.join(TOP, "build", "dev", "tables"))
WITH = _first(os.environ.get("QUORVEL_TEST_WITH_DMI_TABLE"), os.path.join(TOP, "tools", "with-dmi-table"))
SKIP = 77


def _interface_version() -> str:
    with open(os.path.join(TOP, "include", "quorvel.h")) as f:
        m = re.search(r'#define QUORVEL_VERSION_STRING "([^"]+)"', f.read())
    return m.group(1) if m else ""


VERSION = os.environ.get("QUORVEL_TEST_VERSION") or _interface_version()


def need_library() -> None:
    if not LIBRARY:
        raise unittest.SkipTest("no built libquorvel: run cmake --workflow --preset dev, or set QUORVEL_LIBRARY")


def python(code: str, env: Optional[dict] = None, how: Optional[List[str]] = None) -> Any:
    """Runs Python `code` with the module in a fresh process, under
    with-dmi-table `how` when given; returns its standard output as JSON."""
    cmd = [sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r})\nimport json, quorvel\n{code}"]
    if how is not None:
        if not WITH or not TABLES:
            raise unittest.SkipTest("no tools/with-dmi-table or no generated tables (build the dev preset)")
        cmd = [WITH, *how, *cmd]
    r = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=60)
    if r.returncode == SKIP:
        raise unittest.SkipTest(r.stderr.strip())
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return json.loads(r.stdout)


class Module(unittest.TestCase):
    def setUp(self) -> None:
        need_library()
        quorvel.load(LIBRARY)

    def test_version(self) -> None:
        self.assertEqual(quorvel.version(), VERSION)

    def test_total_matches_the_kernel(self) -> None:
        with open("/proc/meminfo") as f:
            kib = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:"))
        self.assertEqual(quorvel.total_mb(), kib // 1024)

    def test_what_does_not_load_is_an_oserror_that_names_it(self) -> None:
        for path, says in (("/nonexistent/libquorvel.so.1", "No such file"),
                           ("libc.so.6", "libc.so.6: not libquorvel: it lacks quorvel_version()")):
            with self.subTest(path=path):
                with self.assertRaises(OSError) as e:
                    quorvel.load(path)
                self.assertIn(path, str(e.exception))
                self.assertIn(says, str(e.exception))
                self.assertIn("libquorvel1", str(e.exception), "says what to install")
                self.assertEqual(quorvel.version(), VERSION, "the library in use stays in use")

    def test_a_library_is_loaded_once_per_path(self) -> None:
        opened = []
        real = ctypes.CDLL

        def counting(name: str, *args: Any, **kwargs: Any) -> ctypes.CDLL:
            opened.append(name)
            return real(name, *args, **kwargs)

        quorvel._loaded.clear()
        ctypes.CDLL = counting  # type: ignore[misc,assignment]
        try:
            quorvel.library_path = LIBRARY
            for _ in range(1000):
                quorvel.version()
            quorvel.load(LIBRARY)
        finally:
            ctypes.CDLL = real  # type: ignore[misc]
            quorvel.library_path = None
        self.assertEqual(opened, [LIBRARY])

    def test_a_bad_setting_after_a_good_load_keeps_the_working_library(self) -> None:
        quorvel.library_path = "/nonexistent/libquorvel.so.1"
        try:
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                self.assertEqual(quorvel.version(), VERSION)
                self.assertEqual(quorvel.slot_count(), quorvel.slot_count())
            self.assertEqual(len(seen), 1, "warned once")
            self.assertIn("/nonexistent/libquorvel.so.1", str(seen[0].message))
        finally:
            quorvel.library_path = None


class Fork(unittest.TestCase):
    def setUp(self) -> None:
        need_library()
        quorvel.load(LIBRARY)

    def test_a_child_forked_during_another_threads_call_can_call(self) -> None:
        # A thread stays inside a call (a library whose function waits)
        # while the process forks; the child must not wait on its lock.
        inside, leave = threading.Event(), threading.Event()

        class Waiting:
            def quorvel_version(self) -> bytes:
                inside.set()
                leave.wait(30)
                return VERSION.encode()

        real = quorvel._current
        quorvel._current = Waiting()  # type: ignore[assignment]
        caller = threading.Thread(target=quorvel.version)
        caller.start()
        try:
            self.assertTrue(inside.wait(10))
            with warnings.catch_warnings():
                # Python warns that forking a threaded process may deadlock:
                # that is what this test makes sure of.
                warnings.simplefilter("ignore", DeprecationWarning)
                pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    quorvel._current = real
                    r = quorvel.report()
                    code = 0 if quorvel.version() == VERSION and "slots" in r else 1
                finally:
                    os._exit(code)
            deadline = time.monotonic() + 20
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    self.fail("the forked child hung on the module's lock")
                time.sleep(0.01)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        finally:
            leave.set()
            caller.join()
            quorvel._current = real


class Search(unittest.TestCase):
    """How the module finds the library, each in a fresh process."""

    def setUp(self) -> None:
        need_library()

    def test_a_wrong_library_found_first_does_not_end_the_search(self) -> None:
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
        env.pop("QUORVEL_LIBRARY", None)
        got = python("import ctypes.util; ctypes.util.find_library = lambda name: 'libc.so.6'; "
                     "print(json.dumps(quorvel.version()))", env=env)
        self.assertEqual(got, VERSION)

    def test_the_environment_names_the_library_and_nothing_else_is_tried(self) -> None:
        env = dict(os.environ, QUORVEL_LIBRARY=LIBRARY)
        self.assertEqual(python("print(json.dumps(quorvel.version()))", env=env), VERSION)
        env = dict(os.environ, QUORVEL_LIBRARY="/nonexistent/libquorvel.so.1",
                   LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
        got = python("try:\n quorvel.version(); print(json.dumps('loaded'))\n"
                     "except OSError as e:\n print(json.dumps(str(e)))", env=env)
        self.assertIn("tried /nonexistent/libquorvel.so.1)", got)
        self.assertIn("QUORVEL_LIBRARY", got)


class EndToEnd(unittest.TestCase):
    """The module on tables at the kernel's fixed path."""

    def setUp(self) -> None:
        need_library()

    def test_report_as_a_dict(self) -> None:
        got = python(f"quorvel.load({LIBRARY!r}); r = quorvel.report(); "
                     "print(json.dumps([r, r.error, quorvel.slot_count(), type(r).__name__]))",
                     how=[os.path.join(TABLES, "desktop-4slot.dmi")])
        r, error, count, kind = got
        self.assertIsNone(error)
        self.assertEqual(count, 2)
        self.assertEqual(kind, "Report")
        self.assertEqual([s["slot"] for s in r["slots"]], ["DIMM A1", "DIMM A2", "DIMM B1", "DIMM B2"])
        self.assertEqual(r["slots"][0]["size_mb"], 16384)
        self.assertEqual(r["slots"][0]["manufacturer"], "Kingston")
        self.assertEqual(r["slots"][1], {"slot": "DIMM A2", "size_mb": 0})

    def test_a_table_not_read_gives_the_librarys_text_and_the_reason(self) -> None:
        # No table at all is "no SMBIOS table", as the command says; a table
        # only root may read keeps the library's text as its reason.
        desktop = os.path.join(TABLES, "desktop-4slot.dmi")
        for how, reason in [(["--none"], "no SMBIOS table"),
                            (["--unreadable", desktop], "cannot open DMI table (need root)")]:
            with self.subTest(how=how[0]):
                got = python(f"quorvel.load({LIBRARY!r}); r = quorvel.report(); print(json.dumps("
                             "[r, r.error, r.reason, quorvel.slot_count(), quorvel.last_error()]))", how=how)
                r, error, got_reason, count, last = got
                self.assertEqual(r["slots"], [])
                self.assertEqual(error, "cannot open DMI table (need root)")
                self.assertEqual(got_reason, reason)
                self.assertEqual(count, -1)
                self.assertEqual(last, error)

    def test_a_table_that_was_read_has_no_reason(self) -> None:
        got = python(f"quorvel.load({LIBRARY!r}); r = quorvel.report(); print(json.dumps([r.error, r.reason]))",
                     how=[os.path.join(TABLES, "desktop-4slot.dmi")])
        self.assertEqual(got, [None, None])

    def test_the_texts_are_the_public_headers(self) -> None:
        with open(os.path.join(TOP, "include", "quorvel.h")) as f:
            header = dict(re.findall(r'#define (QUORVEL_\w+) "([^"]*)"', f.read()))
        self.assertEqual(quorvel.DMI_TABLE_PATH, header["QUORVEL_DMI_TABLE_PATH"])
        self.assertEqual(quorvel.ERR_CANNOT_OPEN, header["QUORVEL_ERR_CANNOT_OPEN"])
        self.assertEqual(quorvel.REASON_NO_TABLE, header["QUORVEL_REASON_NO_TABLE"])
        self.assertEqual(quorvel.reason_for("DMI read failed", False), "DMI read failed")

    def test_found_by_the_module_setting_and_by_soname(self) -> None:
        by_setting = python(f"quorvel.library_path = {LIBRARY!r}; print(json.dumps(quorvel.version()))",
                            how=["--none"])
        self.assertEqual(by_setting, VERSION)
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
        env.pop("QUORVEL_LIBRARY", None)
        by_soname = python("print(json.dumps(quorvel.version()))", env=env, how=["--none"])
        self.assertEqual(by_soname, VERSION)


if __name__ == "__main__":
    unittest.main()
