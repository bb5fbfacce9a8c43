# SPDX-License-Identifier: MIT
"""The configuration-management fact: one JSON object and exit status 0
whatever happened, as Ansible needs; the report when the table was read,
the reason when it was not; and Ansible's own setup module showing the
slots through it."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

FACT = os.environ.get("QUORVEL_FACT", "")


class Fact(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for what, path in (("the quorvel command", fleet.CLI), ("the fact", FACT), ("with-dmi-table", fleet.WITH)):
            if not path or not os.path.exists(path):
                raise unittest.SkipTest(f"{what} not found")
        cls.scratch = tempfile.mkdtemp(prefix="quorvel-fact-")
        os.chmod(cls.scratch, 0o755)
        cls.facts = os.path.join(cls.scratch, "facts.d")
        os.mkdir(cls.facts)
        shutil.copy(FACT, os.path.join(cls.facts, "quorvel.fact"))
        shutil.copy(FACT, os.path.join(cls.scratch, "quorvel"))
        cls.env = dict(os.environ, PATH=os.path.dirname(fleet.CLI) + os.pathsep + os.environ.get("PATH", ""),
                       ANSIBLE_HOME=os.path.join(cls.scratch, "ansible"),
                       ANSIBLE_LOCAL_TEMP=os.path.join(cls.scratch, "ansible", "tmp"))
        cls.desktop = os.path.join(fleet.TABLES, "desktop-4slot.dmi")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_fact(self, how, name="quorvel.fact", env=None):
        fact = os.path.join(self.facts if name.endswith(".fact") else self.scratch, name)
        r = subprocess.run([fleet.WITH, *how, fact], capture_output=True, timeout=60, env=env or self.env)
        if r.returncode == fleet.SKIP:
            self.skipTest(r.stderr.decode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count(b"\n"), 1, r.stdout)
        return json.loads(r.stdout)

    def test_every_case_is_one_object_and_exit_0(self):
        report = json.loads(subprocess.run([fleet.WITH, self.desktop, fleet.CLI, "--json"], capture_output=True,
                                           timeout=60).stdout)
        cases = [
            ("read", [self.desktop], None, dict(report, table_read=True)),
            ("no table", ["--none"], None, None),
            ("unreadable", ["--unreadable", self.desktop], None, None),
            ("no command", ["--none"], dict(self.env, QUORVEL="/nonexistent/quorvel"),
             {"table_read": False, "error": "quorvel not found (Debian: quorvel-tools)"}),
        ]
        reasons = {"no table": "no SMBIOS table", "unreadable": "cannot open DMI table (need root)"}
        for what, how, env, want in cases:
            with self.subTest(case=what):
                got = self.run_fact(how, env=env)
                if want is None:
                    want = {"total_mb": report["total_mb"], "slots": [], "table_read": False,
                            "reason": reasons[what]}
                self.assertEqual(got, want)
        self.assertEqual(self.run_fact(["--none"], name="quorvel"),
                         {"quorvel": {"total_mb": report["total_mb"], "slots": [], "table_read": False,
                                      "reason": "no SMBIOS table"}}, "under another name, for Facter")

    def test_ansible_shows_the_slots(self):
        ansible = shutil.which("ansible")
        if ansible is None:
            self.skipTest("ansible not found (Debian: ansible-core)")
        r = subprocess.run([fleet.WITH, self.desktop, ansible, "localhost", "-m", "setup", "-a",
                            f"fact_path={self.facts} filter=ansible_local"], capture_output=True, text=True,
                           timeout=120, env=self.env)
        if r.returncode == fleet.SKIP:
            self.skipTest(r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        got = json.loads(r.stdout[r.stdout.index("{"):])["ansible_facts"]["ansible_local"]["quorvel"]
        self.assertTrue(got["table_read"])
        self.assertEqual([s["slot"] for s in got["slots"]], ["DIMM A1", "DIMM A2", "DIMM B1", "DIMM B2"])
        self.assertEqual(got["slots"][0]["part_number"], "KHX3200C16D4/16GX")


if __name__ == "__main__":
    unittest.main()
