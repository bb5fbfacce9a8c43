# SPDX-License-Identifier: MIT
"""The configuration-management fact: one JSON object and exit status 0
whatever happened, as Ansible needs; the inventory when the table was
read, the reason when it was not, an error when quorvel fails, hangs or
writes no object; and Ansible's own setup module showing the slots
through it."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402
import schemas  # noqa: E402
from smbios_testing import with_module  # noqa: E402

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
                       ANSIBLE_LOCAL_TEMP=os.path.join(cls.scratch, "ansible", "tmp"),
                       QUORVEL_STATE=os.path.join(cls.scratch, "no-state"))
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

    def fake(self, name, body):
        """A stand-in for quorvel: a script of `body`."""
        path = os.path.join(self.scratch, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        return path

    def test_every_case_is_one_object_and_exit_0(self):
        inventory = json.loads(subprocess.run([fleet.WITH, self.desktop, fleet.CLI, "--inventory"],
                                              capture_output=True, timeout=60).stdout)
        machine = {"schema": "quorvel/inventory-1", "host": socket.gethostname(), "total_mb": inventory["total_mb"]}
        hangs = self.fake("hangs", "sleep 60")
        silent = self.fake("silent", "exit 0")
        broken = self.fake("broken", 'echo \'{"total_mb":1,\'')
        cases = [
            ("read", [self.desktop], None, inventory),
            ("no table", ["--none"], None,
             dict(machine, table_read=False, reason="no SMBIOS table", slots=[])),
            ("unreadable", ["--unreadable", self.desktop], None,
             dict(machine, table_read=False, reason="cannot open DMI table (need root)", slots=[])),
            ("no command", ["--none"], dict(self.env, QUORVEL="/nonexistent/quorvel"),
             {"schema": "quorvel/fact-1", "table_read": False, "error": "quorvel not found (Debian: quorvel-tools)"}),
            ("a command that hangs", ["--none"], dict(self.env, QUORVEL=hangs, QUORVEL_TIMEOUT="1"),
             {"schema": "quorvel/fact-1", "table_read": False, "error": "quorvel --inventory took more than 1 s"}),
            ("a command that writes nothing", ["--none"], dict(self.env, QUORVEL=silent),
             {"schema": "quorvel/fact-1", "table_read": False, "error": "quorvel --inventory wrote no JSON object"}),
            ("a command that writes half an object", ["--none"], dict(self.env, QUORVEL=broken),
             {"schema": "quorvel/fact-1", "table_read": False, "error": "quorvel --inventory wrote no JSON object"}),
        ]
        fact = schemas.validator("fact-1")
        for what, how, env, want in cases:
            with self.subTest(case=what):
                got = self.run_fact(how, env=env)
                self.assertEqual(got, want)
                fact(got, what)
        facter = self.run_fact(["--none"], name="quorvel")
        self.assertEqual(facter, {"quorvel": dict(machine, table_read=False, reason="no SMBIOS table", slots=[])},
                         "under another name, for Facter")
        fact(facter, "Facter's")

    def test_with_the_timers_state_it_carries_the_differences(self):
        state = os.path.join(self.scratch, "state")
        subprocess.run([fleet.WITH, self.desktop, fleet.CLI, "--prometheus", "--state", state], check=True,
                       capture_output=True, timeout=60)
        pulled = os.path.join(self.scratch, "pulled.dmi")
        with open(self.desktop, "rb") as f, open(pulled, "wb") as out:
            out.write(with_module(f.read(), 0, size_mb=0))
        got = self.run_fact([pulled], env=dict(self.env, QUORVEL_STATE=state))
        self.assertEqual(got["state"]["accepted_modules"], 2)
        self.assertEqual([(c["change"], c["index"], c["was"]["serial"]) for c in got["state"]["changes"]],
                         [("missing", 0, "501C661C")])
        self.assertNotIn("state", self.run_fact([pulled]), "no state where the timer keeps none")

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
        self.assertEqual(got["slots"][0]["place"], "P0 CHANNEL A / DIMM A1")
        self.assertEqual(got["slots"][0]["part_number"], "KHX3200C16D4/16GX")
        self.assertEqual(got["coverage"], "whole")


if __name__ == "__main__":
    unittest.main()
