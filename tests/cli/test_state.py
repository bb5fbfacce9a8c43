# SPDX-License-Identifier: MIT
"""The accepted inventory (--state): each difference from it on real runs
of the command over variants of a generated table, acceptance, the log,
and the state's faults: damaged, foreign, unwritable, concurrent runs and
a power loss at every flush."""

import json
import os
import pathlib
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from smbios_testing import (memory_devices, parse_metrics, tool, with_devices_reordered, with_module,  # noqa: E402
                            with_module_moved, with_serial, with_uuid, without_device)

CLI = os.environ.get("QUORVEL_CLI", "")
WITH = os.environ.get("QUORVEL_WITH_DMI_TABLE", "")
TABLES = os.environ.get("QUORVEL_TABLES", "")
SKIP = 77


class State(unittest.TestCase):
    """desktop-4slot: index 0 and 2 fitted (16 GiB, 3200 MT/s, serials of
    their own), 1 and 3 empty."""

    @classmethod
    def setUpClass(cls):
        for what, path in (("the quorvel command", CLI), ("tools/with-dmi-table", WITH), ("the tables", TABLES)):
            if not path or not os.path.exists(path):
                raise unittest.SkipTest(f"{what} not found")
        with open(os.path.join(TABLES, "desktop-4slot.dmi"), "rb") as f:
            cls.desktop = f.read()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quorvel-state-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.state = os.path.join(self.scratch, "state")
        self.runs = 0

    def run_cli(self, table, *args, status=0, wrap=()):
        self.runs += 1
        path = os.path.join(self.scratch, f"t{self.runs}.dmi")
        with open(path, "wb") as f:
            f.write(table)
        r = subprocess.run([WITH, path, *wrap, CLI, *args], capture_output=True, timeout=120)
        if r.returncode == SKIP:
            self.skipTest(r.stderr.decode(errors="replace").strip())
        if status is not None:
            self.assertEqual(r.returncode, status, r.stderr)
        return r

    def changes(self, table, *extra):
        """({(change, index, accepted_index)}, {family: value}) of one run."""
        out = self.run_cli(table, "--prometheus", "--state", self.state, *extra).stdout.decode()
        found, machine = set(), {}
        for name, labels, value in parse_metrics(out):
            if name == "quorvel_memory_module_change":
                found.add((labels["change"], labels["index"], labels["accepted_index"]))
            elif name.startswith("quorvel_memory_accepted"):
                machine[name] = value
        return found, machine

    def test_each_difference_from_the_accepted_inventory(self):
        d = self.desktop
        weak = with_module(with_module(d, 0, serial="00000000"), 2, serial="00000000")
        cases = [
            ("unchanged", d, d, set(), 2),
            ("a pulled module: one difference", d, with_module(d, 0, size_mb=0), {("missing", "0", "0")}, 2),
            ("another serial in the slot", d, with_module(d, 0, serial="ZZ0001"), {("replaced", "0", "0")}, 2),
            ("another part in the slot", d, with_module(d, 2, part="KHX2666C16/8G"), {("replaced", "2", "2")}, 2),
            ("a bigger module is growth, accepted", d, with_module(d, 0, size_mb=24576, serial="BIG1"), set(), 2),
            ("a module added is growth, accepted", d, with_module(d, 1, size_mb=16384, serial="NEW1",
                                                                  manufacturer="Kingston"), set(), 3),
            ("the same module in another slot", d, with_module_moved(d, 0, 1), {("moved", "1", "0")}, 2),
            ("two modules swapped", d, with_module(with_module(d, 0, serial="4E396332"), 2, serial="501C661C"),
             {("moved", "0", "2"), ("moved", "2", "0")}, 2),
            ("clocked below the accepted speed", d, with_module(d, 2, configured_mts=2400), {("slowed", "2", "2")}, 2),
            ("clocked faster is no difference", with_module(d, 2, configured_mts=2400), d, set(), 2),
            ("a serial shared by every module never moves", weak, with_module_moved(weak, 0, 1),
             {("missing", "0", "0")}, 3),
            ("a slot past damage is unseen, not missing", d, d[:memory_devices(d)[0][1][0].at + 2], set(), 2),
            ("a size given as unknown is unseen", d, with_module(d, 2, size_mb=0xFFFF), set(), 2),
            ("a module moved, another in the slot it left", d,
             with_module(with_module_moved(d, 0, 1), 0, size_mb=16384, serial="NEW1"),
             {("moved", "1", "0"), ("replaced", "0", "0")}, 2),
            ("a pulled module's slot holds one moved in", d, with_module_moved(with_module(d, 2, size_mb=0), 0, 2),
             {("moved", "2", "0"), ("missing", "2", "2")}, 2),
            ("the firmware no longer lists a slot", d, without_device(without_device(d, 3), 2),
             {("missing", "2", "2")}, 2),
            ("a placeholder serial's module pulled, another moved into its slot", with_module(d, 0, serial="00000000"),
             with_module_moved(with_module(d, 0, size_mb=0), 2, 0), {("moved", "0", "2"), ("missing", "0", "0")}, 2),
            ("the firmware lists the slots in another order", d, with_devices_reordered(d, [2, 3, 0, 1]), set(), 2),
            ("in another order, with placeholder serials", weak, with_devices_reordered(weak, [2, 3, 0, 1]), set(), 2),
            ("in another order, then a module pulled: the index it has now", d,
             with_module(with_devices_reordered(d, [2, 3, 0, 1]), 0, size_mb=0), {("missing", "0", "0")}, 2),
        ]
        for what, first, then, want, accepted in cases:
            with self.subTest(case=what):
                shutil.rmtree(self.state, ignore_errors=True)
                self.assertEqual(self.changes(first)[0], set(), "the first run accepts what it sees")
                found, machine = self.changes(then)
                self.assertEqual(found, want)
                self.assertEqual(machine["quorvel_memory_accepted_modules"], accepted)
                # It stays until mended: the next run says the same.
                self.assertEqual(self.changes(then)[0], want)
                # And ends when mended (where growth was accepted, going back is a loss).
                if want and accepted == 2:
                    self.assertEqual(self.changes(first)[0], set())

    def test_a_difference_keeps_the_time_it_was_first_seen(self):
        pulled = with_module(self.desktop, 0, size_mb=0)
        self.changes(self.desktop)
        self.changes(pulled)
        path = os.path.join(self.state, "accepted.json")
        with open(path) as f:
            state = json.load(f)
        state["open"][0]["since"] = 1000000000
        with open(path, "w") as f:
            json.dump(state, f)
        out = self.run_cli(pulled, "--prometheus", "--state", self.state).stdout.decode()
        since = [v for name, labels, v in parse_metrics(out)
                 if name == "quorvel_memory_module_change_since_timestamp_seconds"]
        self.assertEqual(since, [1000000000], "a later run keeps when it was first seen")
        got = json.loads(self.run_cli(pulled, "--inventory", "--state", self.state).stdout)
        self.assertEqual([c["since"] for c in got["state"]["changes"]], [1000000000])
        # A state of a version that kept no time: the log's "seen" line says
        # when, not this run's clock (the first seen since it was last mended).
        with open(path) as f:
            state = json.load(f)
        del state["open"][0]["since"]
        with open(path, "w") as f:
            json.dump(state, f)
        log = os.path.join(self.state, "changes.jsonl")
        with open(log) as f:
            lines = [json.loads(line) for line in f]
        seen = [line for line in lines if line["event"] == "seen" and line["change"] == "missing"]
        seen[-1]["time"] = "2026-12-20T08:00:00Z"
        mended = dict(seen[-1], event="mended", time="2026-12-19T08:00:00Z")
        earlier = dict(seen[-1], time="2026-12-18T08:00:00Z")
        with open(log, "w") as f:
            for line in [earlier, mended] + lines:
                f.write(json.dumps(line) + "\n")
        out = self.run_cli(pulled, "--prometheus", "--state", self.state).stdout.decode()
        self.assertEqual([v for name, labels, v in parse_metrics(out)
                          if name == "quorvel_memory_module_change_since_timestamp_seconds"], [1797753600])

    def test_an_operator_s_acceptance_is_told_from_the_first_run_s(self):
        def by_operator():
            return self.changes(self.desktop)[1]["quorvel_memory_accepted_by_operator"]
        self.assertEqual(by_operator(), 0, "the first run accepts on its own")
        self.run_cli(self.desktop, "--accept=0", "--state", self.state)
        self.assertEqual(by_operator(), 0, "one slot's acceptance is not the machine's")
        self.run_cli(self.desktop, "--accept", "--state", self.state)
        self.assertEqual(by_operator(), 1)
        # A state that does not say (an older version's) is not proven so.
        path = os.path.join(self.state, "accepted.json")
        with open(path) as f:
            state = json.load(f)
        del state["by_operator"]
        with open(path, "w") as f:
            json.dump(state, f)
        self.assertEqual(by_operator(), 0)

    def test_a_replacement_swapped_again_is_logged_with_the_module_now(self):
        d = self.desktop
        self.changes(d)
        for serial in ("ZZ0001", "ZZ0002"):
            self.assertEqual(self.changes(with_module(d, 0, serial=serial))[0], {("replaced", "0", "0")})
        with open(os.path.join(self.state, "changes.jsonl")) as f:
            seen = [(line["change"], line["is"]["serial"]) for line in map(json.loads, f) if line["event"] == "seen"]
        self.assertEqual(seen, [("replaced", "ZZ0001"), ("replaced", "ZZ0002")])
        got = json.loads(self.run_cli(with_module(d, 0, serial="ZZ0002"), "--inventory", "--state",
                                      self.state).stdout)
        self.assertEqual(got["state"]["changes"][0]["is"]["serial"], "ZZ0002")

    def test_unseen_modules_are_counted(self):
        d = self.desktop
        self.changes(d)
        _, machine = self.changes(with_module(d, 2, size_mb=0xFFFF))
        self.assertEqual(machine["quorvel_memory_accepted_modules_unseen"], 1)

    def test_acceptance_of_the_machine_and_of_one_slot(self):
        d = self.desktop
        self.changes(d)
        changed = with_module_moved(with_module(d, 2, size_mb=0), 0, 1)
        self.assertEqual(self.changes(changed)[0], {("moved", "1", "0"), ("missing", "2", "2")})
        # One slot: the move settles both of its slots, the loss stays.
        said = self.run_cli(changed, "--accept=1", "--state", self.state).stdout.decode()
        self.assertRegex(said, r"^accepted: KHX3200C16D4/16GX of 16384 MiB moved from slot "
                               r"P0 CHANNEL A / DIMM A1 \(index 0\) to slot P0 CHANNEL A / DIMM A2 \(index 1\)\n$")
        self.assertEqual(self.changes(changed)[0], {("missing", "2", "2")})
        # The machine: nothing left.
        said = self.run_cli(changed, "--accept", "--state", self.state).stdout.decode()
        self.assertIn("accepted: slot P0 CHANNEL B / DIMM B1 (index 2) empty", said)
        found, machine = self.changes(changed)
        self.assertEqual((found, machine["quorvel_memory_accepted_modules"]), (set(), 1))
        self.assertEqual(self.run_cli(changed, "--accept", "--state", self.state).stdout,
                         b"accepted: nothing differed from the accepted inventory\n")
        # The log, oldest first: the first run, each difference seen, each acceptance.
        log = self.run_cli(d, "--changes", "--state", self.state).stdout.decode().splitlines()
        events = [line.split("  ")[1:3] for line in log]
        self.assertEqual(events, [["accepted", "first run"], ["seen", "moved"], ["seen", "missing"],
                                  ["accepted", "moved"], ["accepted", "missing"], ["accepted", "all"]])
        self.assertIn("serial 501C661C", log[1])
        # Bad use: a slot the table does not have; nothing read to accept.
        r = self.run_cli(d, "--accept=9", "--state", self.state, status=1)
        self.assertIn(b"no slot of index 9", r.stderr)
        self.assertEqual(self.run_cli(d, "--accept=x", status=2).returncode, 2)

    def test_every_text_names_the_place_the_module_was_accepted_in(self):
        d = self.desktop
        self.changes(d)
        # The firmware renames a slot it finds empty (as one Supermicro
        # board does: "NO DIMM"); another module comes into a pulled
        # module's slot; a slot is no longer listed.
        cases = [
            ("renamed", with_module(d, 0, size_mb=0, locator="NO DIMM", bank="NO DIMM"), 0,
             "slot P0 CHANNEL A / DIMM A1 (index 0) empty (the firmware now names it NO DIMM / NO DIMM), "
             "was KHX3200C16D4/16GX of 16384 MiB",
             "P0 CHANNEL A / DIMM A1 (index 0) (the firmware now names it NO DIMM / NO DIMM)  was: Kingston "
             "KHX3200C16D4/16GX 16384 MiB 3200 MT/s serial 501C661C  is: nothing, the slot reads empty"),
            ("moved in", with_module_moved(with_module(d, 2, size_mb=0), 0, 2), 2,
             "slot P0 CHANNEL B / DIMM B1 (index 2) holds KHX3200C16D4/16GX of 16384 MiB, moved in from another "
             "slot, was KHX3200C16D4/16GX of 16384 MiB",
             "P0 CHANNEL B / DIMM B1 (index 2)  was: Kingston KHX3200C16D4/16GX 16384 MiB 3200 MT/s serial "
             "4E396332  is: Kingston KHX3200C16D4/16GX 16384 MiB 3200 MT/s serial 501C661C"),
            ("unlisted", without_device(without_device(d, 3), 2), 2,
             "slot P0 CHANNEL B / DIMM B1 (index 2) no longer listed by the firmware, was KHX3200C16D4/16GX of "
             "16384 MiB",
             "P0 CHANNEL B / DIMM B1 (index 2)  was: Kingston KHX3200C16D4/16GX 16384 MiB 3200 MT/s serial "
             "4E396332  is: nothing, the firmware no longer lists the slot"),
        ]
        for what, table, index, said, logged in cases:
            with self.subTest(case=what):
                out = self.run_cli(table, "--prometheus", "--state", self.state).stdout.decode()
                missing = [labels for name, labels, _ in parse_metrics(out)
                           if name == "quorvel_memory_module_change" and labels["change"] == "missing"]
                self.assertEqual(len(missing), 1)
                self.assertEqual((missing[0]["accepted_slot"], missing[0]["accepted_index"]),
                                 ("DIMM A1" if index == 0 else "DIMM B1", str(index)))
                log = self.run_cli(table, "--changes", "--state", self.state).stdout.decode().splitlines()
                self.assertTrue(log[-1].endswith("  seen  missing  " + logged), log[-1])
                answer = self.run_cli(table, f"--accept={index}", "--state", self.state).stdout.decode()
                self.assertIn("accepted: " + said + "\n", answer)
                self.assertEqual(self.changes(table)[0], set(), "the slot's acceptance settles it")
                self.run_cli(d, "--accept", "--state", self.state)

    def set_aside(self, kind):
        """The set-aside states of a kind in the state folder, oldest first."""
        return sorted(n for n in os.listdir(self.state) if n.startswith(f"accepted.json.{kind}."))

    def test_whose_machine_a_state_is(self):
        """The table of quorvel(1): the modules decide where half or more of
        the accepted strong serials are fitted; else the IDs; else the
        system and baseboard serials where no strong serial is fitted."""
        d = with_uuid(self.desktop, bytes(range(1, 17)))
        pulled = with_module(d, 0, size_mb=0)
        new_board = with_serial(with_serial(with_uuid(pulled, bytes(range(2, 18))), 1, "SN-NEW"), 2, "BSN-NEW")
        clone = with_module(with_module(with_serial(with_serial(d, 1, "SN-CLONE"), 2, "BSN-CLONE"), 0,
                                        serial="CL0001"), 2, serial="CL0002")
        placeholder = bytes([0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00,
                             0x09])
        weak = with_module(with_module(d, 0, serial="00000000"), 2, serial="00000000")
        cases = [
            # (what, accepted, now, machine ID recorded, this machine's, changes)
            ("a new board, a module left out", d, new_board, None, True, {("missing", "0", "0")}),
            ("a regenerated machine ID, a module left out", d, pulled, "0" * 31 + "1", True,
             {("missing", "0", "0")}),
            ("a clone keeping the image's machine ID, on a placeholder UUID", with_uuid(d, placeholder),
             with_uuid(clone, placeholder), None, False, set()),
            ("another machine's IDs, none of its modules", d, with_uuid(clone, bytes(range(3, 19))), None, False,
             set()),
            ("nothing strong known, the IDs the same", weak, with_module(weak, 2, size_mb=0), None, True,
             {("missing", "2", "2")}),
            ("nothing strong known, another machine ID", weak, with_module(weak, 2, size_mb=0), "0" * 31 + "1", False,
             set()),
        ]
        for what, accepted, now, machine_id, mine, want in cases:
            with self.subTest(case=what):
                shutil.rmtree(self.state, ignore_errors=True)
                self.changes(accepted)
                if machine_id:
                    path = os.path.join(self.state, "accepted.json")
                    with open(path) as f:
                        state = json.load(f)
                    state["machine"]["machine_id"] = machine_id
                    with open(path, "w") as f:
                        json.dump(state, f)
                r = self.run_cli(now, "--prometheus", "--state", self.state)
                found = {(labels["change"], labels["index"], labels["accepted_index"])
                         for name, labels, _ in parse_metrics(r.stdout.decode())
                         if name == "quorvel_memory_module_change"}
                self.assertEqual(found, want)
                self.assertEqual(b"another machine's" in r.stderr, not mine, r.stderr)
                self.assertEqual(self.set_aside("foreign") != [], not mine)
                with open(os.path.join(self.state, "changes.jsonl")) as f:
                    lines = [json.loads(line) for line in f]
                renamed = [line for line in lines if line["change"] == "machine"]
                self.assertEqual(len(renamed), 1 if mine and (machine_id or now is new_board) else 0)
                if renamed and machine_id:
                    self.assertEqual(renamed[0]["machine"]["was"]["machine_id"], machine_id)

    def test_a_set_aside_never_replaces_another(self):
        # Each foreign state keeps its own name and its log beside it, oldest
        # first; only the newest eight are kept.
        uuids = [with_module(with_module(with_uuid(self.desktop, bytes([n] * 15 + [1])), 0, serial=f"A{n:03}"), 2,
                             serial=f"B{n:03}") for n in range(1, 12)]
        self.changes(uuids[0])
        for i, table in enumerate(uuids[1:], start=1):
            self.changes(table)
            kept = self.set_aside("foreign")
            self.assertEqual(len(kept), min(i, 8))
            for name in kept:
                stamp = name[len("accepted.json.foreign."):]
                self.assertTrue(os.path.exists(os.path.join(self.state, "changes.jsonl.foreign." + stamp)), stamp)
            with open(os.path.join(self.state, kept[-1])) as f:
                uuid = json.load(f)["machine"]["system_uuid"]
            self.assertEqual(uuid, bytes([i] * 15 + [1]).hex(), "the newest last")

    def test_the_log_holds_only_whole_lines(self):
        d = self.desktop
        self.changes(d)
        log = os.path.join(self.state, "changes.jsonl")
        pulled = with_module(d, 0, size_mb=0)
        # A full disk midway through the append: the file-size limit cuts
        # the write where a full disk would (the log made longer than the
        # table and the state, which the limit must let through).
        with open(log) as f:
            first = f.read()
        with open(log, "w") as f:
            f.write(first * 100)
        size = os.path.getsize(log)

        def full_disk():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size + 40, size + 40))

        path = os.path.join(self.scratch, "pulled.dmi")
        with open(path, "wb") as f:
            f.write(pulled)
        r = subprocess.run([WITH, path, CLI, "--prometheus", "--state", self.state], capture_output=True,
                           timeout=120, preexec_fn=full_disk)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"File too large", r.stderr)
        self.assertEqual(os.path.getsize(log), size, "the append that failed left the log as it was")
        self.assertIn(b'change="missing"', r.stdout, "the metrics keep the difference")
        # A line an older version cut, and lines that are no entry.
        with open(log, "a") as f:
            f.write('{}\n{"time":"2026-01-01T00:00:00Z","event":"seen","change":"missing"}\nnot json\n{"time":"20')
        self.assertEqual(self.changes(pulled)[0], {("missing", "0", "0")})
        with open(log) as f:
            text = f.read()
        self.assertTrue(text.endswith("}\n"))
        self.assertNotIn('{"time":"20{', text, "the cut line goes; the next line starts whole")
        r = self.run_cli(d, "--changes", "--state", self.state)
        self.assertIn(b"2 lines of the log cannot be read", r.stderr)
        shown = r.stdout.decode().splitlines()
        self.assertEqual([line.split("  ")[1:3] for line in shown],
                         [["accepted", "first run"]] * 100 + [["seen", "missing"], ["seen", "missing"]])
        # A line without `was` or `is` reads nothing it lacks: valgrind
        # watches the plain build; a sanitizer build watches itself, and
        # valgrind cannot run it.
        if "ASAN_OPTIONS" not in os.environ:
            valgrind = tool("valgrind", "valgrind")
            r = self.run_cli(d, "--changes", "--state", self.state,
                             wrap=(valgrind, "-q", "--error-exitcode=99", "--track-origins=yes"))
            self.assertEqual(r.stderr.count(b"=="), 0, r.stderr)

    def test_a_killed_runs_new_files_are_removed_by_the_next_run(self):
        # Only quorvel's own: its mark and six letters, a regular file of the
        # running user, in a folder no other user may plant files in; and a
        # new file beside --write only once no run can still be writing it.
        self.changes(self.desktop)
        out = os.path.join(self.scratch, "quorvel.prom")
        mine = [".accepted.json.quorvel-Ab12Cd", ".changes.jsonl.quorvel-Zz9Yy8", ".quorvel.prom.quorvel-Old123"]
        others = [".quorvel.prom.quorvel-New456",  # too new: a run may be writing it
                  ".quorvel.prom.backup",  # an operator's, of 1.1.0's pattern
                  ".quorvel.prom.quorvel-Ab_12C"]  # not six of mkstemp's letters
        root = os.geteuid() == 0
        if root:
            others.append(".quorvel.prom.quorvel-Nobody")  # another user's
        for name in mine + others:
            folder = self.state if name.startswith((".accepted", ".changes")) else self.scratch
            with open(os.path.join(folder, name), "w") as g:
                g.write("half")
            os.utime(os.path.join(folder, name), (1, 1) if name != ".quorvel.prom.quorvel-New456" else None)
        if root:
            os.chown(os.path.join(self.scratch, others[-1]), 65534, 65534)
        self.run_cli(self.desktop, "--prometheus", "--state", self.state, "--write", out)
        for name in mine:
            self.assertFalse(os.path.exists(os.path.join(self.state, name)) or
                             os.path.exists(os.path.join(self.scratch, name)), name)
        for name in others:
            self.assertTrue(os.path.exists(os.path.join(self.scratch, name)), name)
        # In a sticky, world-writable folder of another user's, no name is
        # proof: nothing there is removed. Root makes one; an ordinary user
        # has /tmp, root's.
        if root:
            sticky = os.path.join(self.scratch, "tmp")
            os.mkdir(sticky)
            os.chmod(sticky, 0o1777)
            os.chown(sticky, 65534, 65534)
        else:
            sticky = tempfile.gettempdir()
            st = os.stat(sticky)
            self.assertTrue(st.st_mode & stat.S_ISVTX and st.st_uid != os.geteuid(), sticky)
        base = os.path.basename(self.scratch) + ".prom"
        planted = os.path.join(sticky, f".{base}.quorvel-Old123")
        with open(planted, "w") as g:
            g.write("someone's")
        self.addCleanup(lambda: [os.unlink(p) for p in (planted, os.path.join(sticky, base)) if os.path.exists(p)])
        os.utime(planted, (1, 1))
        self.run_cli(self.desktop, "--prometheus", "--write", os.path.join(sticky, base))
        self.assertTrue(os.path.exists(planted))

    def test_the_differences_stand_while_the_table_cannot_be_read(self):
        pulled = with_module(self.desktop, 0, size_mb=0)
        self.changes(self.desktop)
        self.changes(pulled)
        for how in ("--unreadable", "--none"):
            with self.subTest(table=how):
                args = [how, os.path.join(self.scratch, "x.dmi")] if how == "--unreadable" else [how]
                with open(os.path.join(self.scratch, "x.dmi"), "wb") as f:
                    f.write(pulled)
                r = subprocess.run([WITH, *args, CLI, "--prometheus", "--state", self.state], capture_output=True,
                                   timeout=120)
                self.assertEqual(r.returncode, 3, r.stderr)
                samples = parse_metrics(r.stdout.decode())
                self.assertEqual([(labels["change"], labels["index"]) for name, labels, _ in samples
                                  if name == "quorvel_memory_module_change"], [("missing", "0")])
                machine = {name: value for name, labels, value in samples if not labels}
                self.assertEqual(machine["quorvel_memory_accepted_state_kept"], 1)
                self.assertEqual(machine["quorvel_memory_table_read_success"], 0)

    def test_the_state_is_root_s_alone_and_without_state_nothing_is_kept(self):
        self.changes(self.desktop)
        self.assertEqual(os.stat(self.state).st_mode & 0o777, 0o700)
        for name in os.listdir(self.state):
            self.assertEqual(os.stat(os.path.join(self.state, name)).st_mode & 0o777, 0o600, name)
        serials = self.run_cli(with_module(self.desktop, 0, size_mb=0), "--prometheus", "--state",
                               self.state).stdout
        self.assertNotIn(b"501C661C", serials, "serials stay out of the metrics without --serials")
        self.assertIn(b'accepted_serial="501C661C"', self.run_cli(
            with_module(self.desktop, 0, size_mb=0), "--prometheus", "--serials", "--state", self.state).stdout)
        before = set(os.listdir(self.scratch))
        self.run_cli(self.desktop, "--prometheus")
        self.assertEqual(set(os.listdir(self.scratch)) - before, {f"t{self.runs}.dmi"})

    def test_the_inventory_carries_the_differences_redacted_or_not(self):
        self.changes(self.desktop)
        pulled = with_module(self.desktop, 0, size_mb=0)
        for extra, serial in (((), "501C661C"), (("--redact",), None)):
            with self.subTest(options=extra):
                got = json.loads(self.run_cli(pulled, "--inventory", "--state", self.state, *extra).stdout)
                self.assertEqual(got["state"]["accepted_modules"], 2)
                changes = got["state"]["changes"]
                self.assertEqual([(c["change"], c["index"]) for c in changes], [("missing", 0)],
                                 "--redact compares the real serials, and shows digests")
                if serial:
                    self.assertEqual(changes[0]["was"]["serial"], serial)
                else:
                    self.assertNotIn("501C661C", json.dumps(got))

    def test_a_look_at_the_machine_says_what_stands_and_changes_nothing(self):
        self.changes(self.desktop)
        pulled = with_module(self.desktop, 0, size_mb=0)

        def files():
            return {n: pathlib.Path(self.state, n).read_bytes() for n in os.listdir(self.state)}
        before = files()
        footer = "Differences from the accepted inventory"
        for args, shown in ((["--state", self.state], True), (["--state", self.state, "--summary=only"], True),
                            (["--state", self.state, "--summary=never"], False), ([], False)):
            with self.subTest(args=args):
                out = self.run_cli(pulled, *args).stdout.decode()
                self.assertEqual(footer in out, shown, out)
                if shown:
                    self.assertIn("\n  missing  P0 CHANNEL A / DIMM A1 (index 0)  was: Kingston KHX3200C16D4/16GX "
                                  "16384 MiB 3200 MT/s serial 501C661C  is: nothing, the slot reads empty\n", out)
        self.assertNotIn(footer, self.run_cli(self.desktop, "--state", self.state).stdout.decode(),
                         "nothing stands: no footer")
        self.assertNotIn("501C661C", self.run_cli(pulled, "--state", self.state, "--redact").stdout.decode())
        # A look never logs, accepts or saves: the state is as it was, and
        # one that is absent is not made.
        self.assertEqual(files(), before)
        fresh = os.path.join(self.scratch, "none")
        r = self.run_cli(self.desktop, "--state", fresh)
        self.assertFalse(os.path.exists(fresh))
        self.assertIn(b"no accepted inventory can be read in", r.stderr)

    def test_each_event_is_one_line_for_the_journal_without_serials(self):
        pulled = with_module(self.desktop, 0, size_mb=0)
        runs = [(self.desktop, ["accepted: first run"]),
                (pulled, ["seen: missing  P0 CHANNEL A / DIMM A1 (index 0)  was: Kingston KHX3200C16D4/16GX "
                          "16384 MiB 3200 MT/s  is: nothing, the slot reads empty"]),
                (pulled, []),
                (self.desktop, ["mended: missing  P0 CHANNEL A / DIMM A1 (index 0)  was: Kingston "
                                "KHX3200C16D4/16GX 16384 MiB 3200 MT/s  is: Kingston KHX3200C16D4/16GX 16384 MiB "
                                "3200 MT/s"])]
        for table, want in runs:
            err = self.run_cli(table, "--prometheus", "--state", self.state).stderr.decode()
            self.assertEqual([line for line in err.splitlines() if line.startswith("quorvel: ")],
                             ["quorvel: " + w for w in want])
            self.assertNotIn("501C661C", err)

    def test_a_state_that_cannot_be_used_is_set_aside_and_accepted_afresh(self):
        self.changes(self.desktop)
        with open(os.path.join(self.state, "accepted.json")) as f:
            good = f.read()
        pulled = with_module(self.desktop, 0, size_mb=0)
        cases = [("not JSON", "\0\0garbage"), ("truncated", good[:len(good) // 2]),
                 ("another version", json.dumps(dict(json.loads(good), quorvel_state=99))),
                 ("a field of the wrong kind", json.dumps(dict(json.loads(good), modules="many"))),
                 ("empty", "")]
        for what, text in cases:
            with self.subTest(case=what):
                with open(os.path.join(self.state, "accepted.json"), "w") as f:
                    f.write(text)
                r = self.run_cli(pulled, "--prometheus", "--state", self.state)
                self.assertIn(b"cannot be used", r.stderr)
                names = {n for n, _, _ in parse_metrics(r.stdout.decode())}
                self.assertNotIn("quorvel_memory_module_change", names, "a fresh acceptance, no alert storm")
                self.assertIn("quorvel_memory_module_size_bytes", names)
                with open(os.path.join(self.state, self.set_aside("damaged")[-1])) as f:
                    self.assertEqual(f.read(), text)
                with open(os.path.join(self.state, "accepted.json")) as f:
                    json.loads(f.read())
                self.run_cli(self.desktop, "--accept", "--state", self.state)

    def test_an_unwritable_state_still_writes_the_metrics_and_fails(self):
        # Root without its capabilities, as any owner, may not write a
        # folder of mode 0500.
        setpriv = tool("setpriv", "util-linux")
        self.changes(self.desktop)
        os.chmod(self.state, 0o500)
        self.addCleanup(os.chmod, self.state, 0o700)
        out = os.path.join(self.scratch, "quorvel.prom")
        r = self.run_cli(with_module(self.desktop, 0, size_mb=0), "--prometheus", "--state", self.state, "--write",
                         out, status=1, wrap=(setpriv, "--inh-caps=-all", "--bounding-set=-all"))
        self.assertIn(b"cannot keep the state", r.stderr)
        with open(out) as f:
            samples = parse_metrics(f.read())
        self.assertIn("quorvel_memory_module_size_bytes", {name for name, _, _ in samples})
        # The difference stands, and the metrics say the state was not kept.
        self.assertEqual([labels["change"] for name, labels, _ in samples if name == "quorvel_memory_module_change"],
                         ["missing"])
        self.assertIn(("quorvel_memory_accepted_state_kept", {}, 0), samples)

    def test_concurrent_runs_take_turns(self):
        self.changes(self.desktop)
        pulled = with_module(self.desktop, 0, size_mb=0)
        path = os.path.join(self.scratch, "pulled.dmi")
        with open(path, "wb") as f:
            f.write(pulled)
        runs = [subprocess.Popen([WITH, path, CLI, "--prometheus", "--state", self.state],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(8)]
        for p in runs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
            self.assertIn(b'change="missing"', out)
        with open(os.path.join(self.state, "changes.jsonl")) as f:
            seen = [json.loads(line) for line in f]
        self.assertEqual([e["event"] for e in seen], ["accepted", "seen"], "each difference logged once")

    def test_a_power_loss_at_any_flush_loses_nothing(self):
        strace = tool("strace", "strace")
        out = os.path.join(self.scratch, "quorvel.prom")
        self.run_cli(self.desktop, "--prometheus", "--state", self.state, "--write", out)
        pulled = with_module(self.desktop, 0, size_mb=0)
        # Every fsync of a run in turn ends it as a power loss would, at
        # that point: the log; the state and its folder; the metrics file
        # and its folder.
        for when in (1, 2, 3, 4, 5):
            with self.subTest(fsync=when):
                r = self.run_cli(pulled, "--prometheus", "--state", self.state, "--write", out, status=None,
                                 wrap=(strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                       "-e", f"inject=fsync:signal=KILL:when={when}"))
                self.assertNotEqual(r.returncode, 0)
                with open(os.path.join(self.state, "accepted.json")) as f:
                    json.loads(f.read())
                with open(out) as f:
                    parse_metrics(f.read())
                # The next run tells the difference, and the log holds it.
                self.assertEqual(self.changes(pulled)[0], {("missing", "0", "0")})
                with open(os.path.join(self.state, "changes.jsonl")) as f:
                    self.assertIn("seen", [json.loads(line)["event"] for line in f])
                self.run_cli(self.desktop, "--prometheus", "--state", self.state, "--write", out)
                self.run_cli(self.desktop, "--accept", "--state", self.state)


if __name__ == "__main__":
    unittest.main()
