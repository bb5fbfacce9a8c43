# SPDX-License-Identifier: MIT
"""The quorvel command end to end, on tables put at the kernel's fixed path
by tools/with-dmi-table: every output format against the library's own
report, failures, --write, and a real node exporter serving what the
command wrote.

The build passes, through CTest: QUORVEL_CLI (the command), QUORVEL_PROBE
(a C program that prints the library's report), QUORVEL_WITH_DMI_TABLE,
QUORVEL_TABLES (the generated tables) and QUORVEL_SAMPLES (real tables,
which may be absent)."""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from smbios_testing import (dimm, dmidecode_decoding, dmidecode_devices, dmidecode_text, edac_tree,  # noqa: E402
                            generated_tables, memory_devices, parse_metrics, parse_pairs, tool, walk, walk_end,
                            with_module, without_device)

CLI = os.environ.get("QUORVEL_CLI", "")
PROBE = os.environ.get("QUORVEL_PROBE", "")
WITH = os.environ.get("QUORVEL_WITH_DMI_TABLE", "")
TABLES = os.environ.get("QUORVEL_TABLES", "")
SAMPLES = os.environ.get("QUORVEL_SAMPLES", "")
VERSION = os.environ.get("QUORVEL_VERSION", "")
SKIP = 77

NOT_READ = 3


def need(path, what):
    if not path or not os.path.exists(path):
        raise unittest.SkipTest(f"{what} not found")


def tables():
    """(name, path) of the generated tables, then of the real ones."""
    out = generated_tables(TABLES)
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


class Formats(unittest.TestCase):
    """Every format on every table agrees with the library's report."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")
        cls.promtool = tool("promtool", "prometheus")

    def check_table(self, name, path):
        with open(path, "rb") as f:
            devices, ended = memory_devices(f.read())
        states = [state for _, state in devices]
        report_line, count = run([path], PROBE, "json", "count", check_status=0).stdout.decode().split("\n")[:2]
        report_line += "\n"
        report = json.loads(report_line)
        listed = report["slots"]
        self.assertEqual(int(count), states.count("fitted"), name)
        nothing = not ended and not devices
        damaged_note = "quorvel: the firmware table is damaged or cut short after "

        # -J is the library's line; stderr says where the table holds more.
        got = run([path], CLI, "--json", check_status=NOT_READ if nothing else 0)
        self.assertEqual(got.stdout.decode(), report_line, name)
        err = got.stderr.decode()
        if nothing:
            self.assertEqual(err, "quorvel: cannot read the memory slots: damaged SMBIOS table\n", name)
        elif len(listed) < len(devices):
            self.assertIn(f"the report line lists {len(listed)} of the table's {len(devices)} slots", err, name)
        elif not ended:
            self.assertTrue(err.startswith(damaged_note), name)
        else:
            self.assertEqual(err, "", name)

        metrics = run([path], CLI, "--prometheus", check_status=NOT_READ if nothing else 0).stdout.decode()
        lint = subprocess.run([self.promtool, "check", "metrics"], input=metrics.encode(), capture_output=True)
        self.assertEqual(lint.returncode, 0, f"{name}: {lint.stdout!r} {lint.stderr!r}")
        self.assertTrue(metrics.endswith("\n"), name)
        samples = parse_metrics(metrics)
        series = [(n, tuple(sorted(ls.items()))) for n, ls, _ in samples]
        self.assertEqual(len(series), len(set(series)), f"{name}: a series repeats")
        if nothing:
            self.assertIn(("quorvel_memory_table_read_error_info", {"reason": "damaged SMBIOS table"}, 1.0), samples)
            return
        pairs = parse_pairs(run([path], CLI, "-P", "--output-all", check_status=0).stdout.decode())
        self.check_values(name, report, states, ended, samples, pairs)

        with_serials = run([path], CLI, "--prometheus", "--serials", check_status=0).stdout.decode()
        without = re.sub(r',(?:serial|asset_tag)="(?:[^"\\]|\\.)*"', "", with_serials)
        self.assertEqual(without, metrics, f"{name}: --serials changes more than the serial and asset tag labels")
        self.assertEqual(with_serials.count(',serial="'), states.count("fitted"), name)

        # Every slot of the table, in its order, whatever the line's limit.
        rows = run([path], CLI, "--raw", "--noheadings", "-o", "INDEX,STATE", check_status=0).stdout.decode()
        self.assertEqual(rows.splitlines(), [f"{i} {state}" for i, state in enumerate(states)], name)
        table = run([path], CLI, check_status=0)
        out = table.stdout.decode()
        unknown = states.count("unknown")
        fitted = str(states.count("fitted")) + (f" (and {unknown} of unknown size)" if unknown else "")
        if ended:
            self.assertIn(f"Slots described:          {len(states)}\n", out, name)
            self.assertIn(f"Modules fitted:           {fitted}\n", out, name)
            self.assertEqual(table.stderr, b"", name)
        else:
            self.assertIn(f"Slots described:          at least {len(states)}\n", out, name)
            self.assertIn(f"Modules fitted:           at least {fitted}\n", out, name)
            self.assertTrue(table.stderr.decode().startswith(damaged_note), name)

    def check_values(self, name, report, states, ended, samples, pairs):
        # Every per-slot series carries the slot's bank, the info series the
        # module's kind, as -P shows them; the rest is held to the library's
        # line below.
        kinds = {"bank": "BANK", "ecc": "ECC", "type_detail": "DETAIL", "rank": "RANK", "technology": "TECH"}
        by_name = {}
        for n, ls, v in samples:
            i = ls.get("index")
            if i is not None:
                for label, column in kinds.items():
                    if label in ls:
                        self.assertEqual(ls.pop(label), pairs[int(i)][column], f"{name}: {n} {label}")
                self.assertNotIn("asset_tag", ls, f"{name}: asset tags only with --serials")
            by_name.setdefault(n, []).append((ls, v))
        # The library's line gives the first slots in full; the walk gives
        # every slot's state.
        listed = report["slots"]
        self.assertEqual(by_name["quorvel_memory_table_read_success"], [({}, 1.0)], name)
        self.assertNotIn("quorvel_memory_table_read_error_info", by_name, name)
        self.assertEqual(by_name["quorvel_memory_total_bytes"], [({}, report["total_mb"] * 1048576.0)], name)
        self.assertEqual(by_name["quorvel_memory_slots"], [({}, float(len(states)))], name)
        self.assertEqual(by_name["quorvel_memory_modules"], [({}, float(states.count("fitted")))], name)
        self.assertEqual(by_name["quorvel_memory_slots_size_unknown"], [({}, float(states.count("unknown")))], name)
        self.assertEqual(by_name["quorvel_memory_report_truncated"], [({}, 0.0 if ended else 1.0)], name)
        sizes = by_name.get("quorvel_memory_module_size_bytes", [])
        self.assertEqual([(ls["index"], v == 0) for ls, v in sizes],
                         [(str(i), state == "empty") for i, state in enumerate(states) if state != "unknown"], name)
        fitted = {i: s for i, s in enumerate(listed) if "type" in s}
        self.assertEqual([ls["index"] for ls, _ in by_name.get("quorvel_memory_module_info", [])],
                         [str(i) for i, state in enumerate(states) if state == "fitted"], name)
        in_line = [(ls, v) for ls, v in sizes if int(ls["index"]) < len(listed)]
        self.assertEqual(in_line, [({"index": str(i), "slot": s["slot"]},
                                    s["size_mb"] * 1048576.0 if i in fitted else 0.0)
                                   for i, s in enumerate(listed) if states[i] != "unknown"], name)
        info = [(ls, v) for ls, v in by_name.get("quorvel_memory_module_info", []) if int(ls["index"]) in fitted]
        self.assertEqual(info, [({"index": str(i), "slot": s["slot"], "type": s["type"],
                                  "form_factor": s["form_factor"], "manufacturer": s["manufacturer"],
                                  "part_number": s["part_number"]}, 1.0) for i, s in fitted.items()], name)
        for family, key, scale in (("quorvel_memory_module_speed_transfers_per_second", "speed_mts", 1e6),
                                   ("quorvel_memory_module_configured_speed_transfers_per_second",
                                    "configured_speed_mts", 1e6),
                                   ("quorvel_memory_module_voltage_volts", "voltage_mv", 1e-3)):
            want = [({"index": str(i), "slot": s["slot"]}, s[key] * scale) for i, s in fitted.items() if s[key]]
            got = [(ls, v) for ls, v in by_name.get(family, []) if int(ls["index"]) in fitted]
            self.assertEqual([ls for ls, _ in got], [ls for ls, _ in want], f"{name}: {family}")
            for (_, g), (_, w) in zip(got, want):
                self.assertAlmostEqual(g, w, places=6, msg=f"{name}: {family}")

    def test_every_table(self):
        for name, path in tables():
            with self.subTest(table=name):
                self.check_table(name, path)

    def test_bash_evals_every_pairs_line(self):
        bash = tool("bash", "bash")
        # Each line, eval'ed, sets a variable per key to the value between
        # its quotes, byte for byte (escapes stay as written).
        script = 'while IFS= read -r line; do eval "$line" || exit 9; for k in $KEYS; do printf "%s\\t" "${!k}"; ' \
                 'done; printf "\\n"; done'
        for name, path in tables():
            with self.subTest(table=name):
                pairs = run([path], CLI, "-P", "--output-all").stdout.decode()
                lines = pairs.splitlines()
                keys = re.findall(r'(\S+)="', lines[0]) if lines else []
                for key in keys:
                    self.assertRegex(key, r"^[A-Za-z_][A-Za-z0-9_]*$")
                r = subprocess.run([bash, "-c", script], input=pairs.encode(), capture_output=True, timeout=60,
                                   env={"KEYS": " ".join(keys), "PATH": os.environ.get("PATH", "")})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                want = ["".join(v + "\t" for v in re.findall(r'="([^"]*)"', line)) for line in lines]
                self.assertEqual(r.stdout.decode().splitlines(), want)


def forms():
    """(name, args) of the four output forms."""
    return [("summary", []), ("pairs", ["-P"]), ("prometheus", ["--prometheus"]), ("json", ["--json"])]


class Truth(unittest.TestCase):
    """A list past the report's limit, a damaged table, an unknown size and
    an unread table are told as such in every form."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")

    def test_every_slot_past_the_reports_limit_is_listed(self):
        path = os.path.join(TABLES, "cut-long-strings.dmi")
        line = run([path], PROBE, "json", check_status=0).stdout.decode().split("\n")[0]
        listed = len(json.loads(line)["slots"])
        with open(path, "rb") as f:
            total = len(memory_devices(f.read())[0])
        self.assertLess(listed, total, "the fixture's line must be cut")
        for form, args in forms():
            with self.subTest(form=form):
                r = run([path], CLI, *args, check_status=0)
                out, err = r.stdout.decode(), r.stderr.decode()
                if form == "summary":
                    self.assertIn(f"Slots described:          {total}\n", out)
                    self.assertIn(f"Modules fitted:           {total}\n", out)
                elif form == "pairs":
                    self.assertEqual(len(out.splitlines()), total)
                elif form == "prometheus":
                    self.assertIn("\nquorvel_memory_report_truncated 0\n", out)
                    self.assertIn(f"\nquorvel_memory_slots {total}\n", out)
                    self.assertEqual(out.count("quorvel_memory_module_info{"), total)
                else:
                    self.assertEqual(out, line + "\n")
                    self.assertEqual(err, f"quorvel: the report line lists {listed} of the table's {total} slots, "
                                     "the rest passing its size limit (quorvel -P lists every slot)\n")
                    continue
                self.assertEqual(err, "")

    def test_a_damaged_table_is_a_lower_bound_or_not_read(self):
        # Damage after two slots (one fitted); damage before any.
        after = os.path.join(TABLES, "damaged-desktop-cut-486.dmi")
        before = os.path.join(TABLES, "damaged-zero-filled.dmi")
        with open(after, "rb") as f:
            devices, ended = memory_devices(f.read())
        self.assertFalse(ended)
        n, fitted = len(devices), [state for _, state in devices].count("fitted")
        note = f"quorvel: the firmware table is damaged or cut short after {n} slot{'s' if n != 1 else ''}: " \
            "the list and its counts are a lower bound\n"
        for form, args in forms():
            with self.subTest(form=form, table="damaged after slots"):
                r = run([after], CLI, *args, check_status=0)
                out = r.stdout.decode()
                self.assertEqual(r.stderr.decode(), note)
                if form == "summary":
                    self.assertIn(f"Slots described:          at least {n}\n", out)
                    self.assertIn(f"Modules fitted:           at least {fitted}\n", out)
                    self.assertIn("Memory in modules:        at least ", out)
                elif form == "prometheus":
                    self.assertIn("\nquorvel_memory_report_truncated 1\n", out)
                    self.assertIn("\nquorvel_memory_table_read_success 1\n", out)
            with self.subTest(form=form, table="damaged before any slot"):
                r = run([before], CLI, *args, check_status=NOT_READ)
                self.assertEqual(r.stderr.decode(), "quorvel: cannot read the memory slots: damaged SMBIOS table\n")
                if form == "prometheus":
                    self.assertIn('quorvel_memory_table_read_error_info{reason="damaged SMBIOS table"} 1\n',
                                  r.stdout.decode())
                    self.assertNotIn("quorvel_memory_slots", r.stdout.decode())

    def test_a_size_the_firmware_does_not_give_is_unknown(self):
        # Two slots, both of a size the firmware gives as unknown (0xFFFF),
        # as one real netbook's table has them.
        with open(os.path.join(TABLES, "desktop-4slot.dmi"), "rb") as f:
            two = without_device(without_device(f.read(), 3), 1)
        scratch = tempfile.mkdtemp(prefix="quorvel-unknown-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        path = os.path.join(scratch, "unknown.dmi")
        with open(path, "wb") as f:
            f.write(with_module(with_module(two, 0, size_mb=0xFFFF), 1, size_mb=0xFFFF))
        table = run([path], CLI, check_status=0).stdout.decode()
        self.assertIn("Modules fitted:           0 (and 2 of unknown size)\n", table)
        self.assertIn("Memory in modules:        unknown\n", table)
        self.assertNotIn("empty", table)
        rows = run([path], CLI, "-r", "-n", "-o", "STATE,SIZE", check_status=0).stdout.decode()
        self.assertEqual(rows, "unknown \nunknown \n")
        metrics = run([path], CLI, "--prometheus", check_status=0).stdout.decode()
        self.assertIn("\nquorvel_memory_slots_size_unknown 2\n", metrics)
        self.assertIn("\nquorvel_memory_modules 0\n", metrics)
        self.assertNotIn("quorvel_memory_module_size_bytes", metrics)

    def test_an_unread_table_is_unknown_in_every_form_and_exit_3(self):
        desktop = os.path.join(TABLES, "desktop-4slot.dmi")
        cases = [
            ("no table", ["--none"], "no SMBIOS table",
             "this machine has no /sys/firmware/dmi/tables/DMI: a virtual machine or a container?"),
            ("unreadable table", ["--unreadable", desktop], "cannot open DMI table (need root)",
             "only root may read the firmware table: run quorvel as root"),
        ]
        for what, how, reason, hint in cases:
            for form, args in forms():
                with self.subTest(case=what, form=form):
                    r = run(how, CLI, *args, check_status=NOT_READ)
                    err = r.stderr.decode()
                    self.assertEqual(err, f"quorvel: cannot read the memory slots: {reason} ({hint})\n")
                    out = r.stdout.decode()
                    if form == "json":
                        self.assertRegex(out, r'^\{"total_mb":-?\d+,"slots":\[\]\}\n$')
                    elif form == "prometheus":
                        self.assertIn("\nquorvel_memory_table_read_success 0\n", out)
                        self.assertIn(f'quorvel_memory_table_read_error_info{{reason="{reason}"}} 1\n', out)
                        for absent in ("quorvel_memory_slots", "quorvel_memory_modules", "quorvel_memory_module_",
                                       "quorvel_memory_report_truncated"):
                            self.assertNotIn(absent, out)
                    elif form == "pairs":
                        self.assertEqual(out, "")
                    else:
                        self.assertIn(f"Firmware table:           not read: {reason}\n", out)
                        for row in ("Slots described", "Modules fitted", "Memory in modules"):
                            self.assertIn(f"{row + ':':26}unknown\n", out)


class Dmidecode(unittest.TestCase):
    """The place and the kind of every module agree with dmidecode's
    decoding of the 40 real tables (NAME.t17.txt beside NAME.dmi)."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")
        need(SAMPLES, "the real tables")

    def test_place_and_kind_as_dmidecode_prints_them(self):
        def unknown_blank(v):
            return "" if v in (None, "Unknown", "None") else v

        def without_unknown(flags):
            # The Unknown flag tells nothing: it is left out, and alone it
            # is an unknown value.
            return " ".join(f for f in flags.split(" ") if f != "Unknown")

        def ecc(total, data):
            return "yes" if total > data else "no" if total == data else ""

        checked = 0
        for name in sorted(f[:-4] for f in os.listdir(SAMPLES) if f.endswith(".dmi")):
            with self.subTest(table=name):
                with open(os.path.join(SAMPLES, name + ".t17.txt"), encoding="utf-8", errors="replace") as f:
                    decoded = dmidecode_devices(f.read())
                r = run([os.path.join(SAMPLES, name + ".dmi")], CLI, "-P", "--output-all")
                rows = parse_pairs(r.stdout.decode())
                self.assertEqual(len(rows), len(decoded), name)
                for i, (row, d) in enumerate(zip(rows, decoded)):
                    want = {"BANK": dmidecode_text(d.get("Bank Locator"))}
                    if row["STATE"] == "fitted":
                        widths = [unknown_blank(d.get(k)) for k in ("Total Width", "Data Width")]
                        want.update({
                            "WIDTH": "/".join(w.split()[0] for w in widths) if all(widths) else "",
                            "ECC": ecc(*(int(w.split()[0]) for w in widths)) if all(widths) else "",
                            "DETAIL": without_unknown(d.get("Type Detail", "")),
                            "RANK": unknown_blank(d.get("Rank")),
                            "ASSET": dmidecode_text(d.get("Asset Tag")),
                            "TECH": unknown_blank(d.get("Memory Technology")),
                            "MODES": without_unknown(d.get("Memory Operating Mode Capability", "")),
                            "MAKER_ID": unknown_blank(d.get("Module Manufacturer ID")),
                            "PRODUCT_ID": unknown_blank(d.get("Module Product ID")),
                        })
                    got = {k: row.get(k) for k in want}
                    self.assertEqual(got, want, f"{name} device {i}")
                    checked += 1
        self.assertGreater(checked, 500)


class MemoryErrors(unittest.TestCase):
    """The kernel's EDAC counts land on the right slot with the right
    evidence, or on none, on fake trees of the drivers' layouts."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")
        # Slots 0-2 fitted: BANK 0 / DIMM 0, BANK 0 / DIMM 1, BANK 1 / DIMM 0; slot 3 empty. Their names
        # repeat: only the banks tell them apart.
        cls.table = os.path.join(TABLES, "repeated-slot-names.dmi")

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="quorvel-edac-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def errors(self, controllers, *args, status=0):
        tree = edac_tree(os.path.join(self.scratch, f"t{len(os.listdir(self.scratch))}"), controllers)
        return run(["--edac", tree, self.table], CLI, *args, check_status=status).stdout.decode()

    def per_slot(self, controllers):
        """{index: (corrected, uncorrected, match)} from the metrics, and the
        unattributed counts per controller."""
        samples = parse_metrics(self.errors(controllers, "--prometheus"))
        slots = {}
        for n, ls, v in samples:
            if n == "quorvel_memory_module_corrected_errors_total":
                slots.setdefault(ls["index"], [None, None, ls["match"]])[0] = int(v)
            if n == "quorvel_memory_module_uncorrected_errors_total":
                slots.setdefault(ls["index"], [None, None, ls["match"]])[1] = int(v)
        free = {(ls["controller"], n.split("_")[-3]): int(v) for n, ls, v in samples
                if n.startswith("quorvel_memory_edac_unattributed_")}
        return {k: tuple(v) for k, v in slots.items()}, free

    def test_each_drivers_layout_lands_where_its_evidence_says(self):
        ghes = {"mc_name": "ghes_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0, "seconds_since_reset": 900,
                "dimm0": dimm("BANK 0 DIMM 0", 0), "dimm1": dimm("BANK 0 DIMM 1", 5, 1),
                "dimm2": dimm("BANK 1 DIMM 0", 0)}
        cases = [
            ("the firmware-first driver, by order and label", {"mc0": ghes},
             {"0": (0, 0, "order"), "1": (5, 1, "order"), "2": (0, 0, "order")}, {}),
            ("Intel's labels name no slot: left to the controller",
             {"mc0": {"mc_name": "skx_edac", "ce_noinfo_count": 2, "ue_noinfo_count": 0,
                      "dimm0": dimm("CPU_SrcID#0_MC#0_Chan#0_DIMM#0", 3, location="channel 0 slot 0"),
                      "dimm1": dimm("CPU_SrcID#0_MC#0_Chan#1_DIMM#0", 0, location="channel 1 slot 0")}},
             {}, {("mc0", "corrected"): 5, ("mc0", "uncorrected"): 0}),
            ("labels from a database, two ranks per module, summed",
             {"mc0": {"mc_name": "amd64_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                      "rank0": dimm("BANK 0 DIMM 0", 1), "rank1": dimm("BANK 0 DIMM 0", 2),
                      "rank2": dimm("BANK 1/DIMM 0", 4), "rank3": dimm("BANK 1/DIMM 0", 0)}},
             {"0": (3, 0, "label"), "2": (4, 0, "label")}, {("mc0", "corrected"): 0, ("mc0", "uncorrected"): 0}),
            ("a label that only repeats a name the firmware repeats tells nothing",
             {"mc0": {"mc_name": "ie31200_edac", "dimm0": dimm("DIMM 0", 9)}},
             {}, {("mc0", "corrected"): 9, ("mc0", "uncorrected"): 0}),
            ("a csrow driver: corrected per channel, uncorrected per csrow",
             {"mc0": {"mc_name": "e752x", "csrow0": {"ch0_dimm_label": "BANK 0 DIMM 1", "ch0_ce_count": 6,
                                                     "ch1_dimm_label": "BANK 0 DIMM 1", "ch1_ce_count": 1,
                                                     "ue_count": 2, "ce_count": 7}}},
             {"1": (7, 2, "label")}, {("mc0", "corrected"): 0, ("mc0", "uncorrected"): 0}),
            ("odd trees: text that is no count, a missing file, more DIMMs than slots, a label against the order",
             {"mc0": dict(ghes, dimm1=dimm("BANK 0 DIMM 1", "N/A", None), dimm2=dimm("BANK 9 DIMM 9", 4),
                          dimm7=dimm("BANK 1 DIMM 0", 1))},
             {"0": (0, 0, "order"), "2": (1, 0, "label")}, {("mc0", "corrected"): 4, ("mc0", "uncorrected"): 0}),
        ]
        for what, tree, want, unattributed in cases:
            with self.subTest(case=what):
                slots, free = self.per_slot(tree)
                self.assertEqual(slots, want)
                for k, v in unattributed.items():
                    self.assertEqual(free.get(k), v, k)

    def test_intels_numbers_join_only_where_the_whole_machine_agrees(self):
        # Fitted: index 0, 2, 4, ... 14, bank P<socket>_Node<mc>_Channel<ch>_Dimm0.
        self.table = os.path.join(TABLES, "intel-server-banks.dmi")

        def skx(*dimms, relabel=None):
            tree = {}
            for n, (cpu, mc, ch, slot, ce) in enumerate(dimms):
                label = relabel if relabel and n == 0 else f"CPU_SrcID#{cpu}_MC#{mc}_Chan#{ch}_DIMM#{slot}"
                mc_dir = tree.setdefault(f"mc{cpu * 2 + mc}", {"mc_name": "skx_edac", "ce_noinfo_count": 0,
                                                               "ue_noinfo_count": 0})
                mc_dir[f"dimm{n}"] = dimm(label, ce, location=f"channel {ch} slot {slot}")
            return tree

        cases = [
            ("every DIMM on its own fitted slot", skx((0, 0, 0, 0, 1), (0, 1, 1, 0, 2), (1, 1, 1, 0, 3)),
             {"0": (1, 0, "location"), "6": (2, 0, "location"), "14": (3, 0, "location")}, 0),
            ("an operator's label wins, the rest still by location",
             skx((0, 0, 0, 0, 1), (1, 0, 0, 0, 2), relabel="CPU1_DIMM_A1"),
             {"0": (1, 0, "label"), "8": (2, 0, "location")}, 0),
            ("one DIMM on an empty slot: the numbering differs, nothing joined",
             skx((0, 0, 0, 0, 1), (0, 0, 1, 1, 2)), {}, 3),
            ("one DIMM beyond the table's numbering", skx((0, 0, 0, 0, 1), (0, 0, 2, 0, 2)), {}, 3),
            ("two DIMMs with one place", skx((0, 0, 0, 0, 1), (0, 0, 0, 0, 2)), {}, 3),
            # The firmware-first driver's label of bank and name, which the
            # kernel cuts to 31 bytes: "P0_Node0_Channel0_Dimm0 CPU1_DIMM_A1".
            ("the firmware-first driver's label, as the kernel cut it",
             {"mc0": {"mc_name": "ghes_edac", "ce_noinfo_count": 0, "ue_noinfo_count": 0,
                      "dimm0": dimm("P0_Node0_Channel0_Dimm0 CPU1_DI", 4)}}, {"0": (4, 0, "order")}, 0),
        ]
        for what, tree, want, unattributed in cases:
            with self.subTest(case=what):
                slots, free = self.per_slot(tree)
                self.assertEqual(slots, want)
                self.assertEqual(sum(v for (_, kind), v in free.items() if kind == "corrected"), unattributed)

    def test_the_table_shows_errors_where_the_kernel_counts_them(self):
        tree = {"mc0": {"mc_name": "ghes_edac", "seconds_since_reset": 60, "dimm1": dimm("BANK 0 DIMM 1", 12, 0)}}
        table = self.errors(tree)
        self.assertRegex(table.splitlines()[0], r" ERRORS$", "the column joins the defaults")
        pairs = parse_pairs(self.errors(tree, "-P", "-o", "INDEX,ERRORS"))
        self.assertEqual([(p["INDEX"], p["ERRORS"]) for p in pairs], [("0", ""), ("1", "12/0"), ("2", ""), ("3", "")])
        detail = self.errors(tree, "--errors", "-n")
        self.assertRegex(detail, r"mc0 +ghes_edac +dimm1 +BANK 0 DIMM 1 .* 12 +0 order +1 BANK 0 / DIMM 1\n")
        metrics = self.errors(tree, "--prometheus")
        self.assertIn('quorvel_memory_edac_seconds_since_reset{controller="mc0",driver="ghes_edac"} 60\n', metrics)
        lint = subprocess.run([tool("promtool", "prometheus"), "check", "metrics"], input=metrics.encode(),
                              capture_output=True)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        # Without EDAC, no ERRORS column and no error series.
        plain = run([self.table], CLI, check_status=0).stdout.decode()
        self.assertNotIn("ERRORS", plain)
        self.assertNotIn("errors", run([self.table], CLI, "--prometheus", check_status=0).stdout.decode())


class Inventory(unittest.TestCase):
    """--inventory holds every slot of every table with its place and kind,
    an unknown size as null, and says how much of the table it holds."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")

    def inventory(self, how, *args, status=0):
        r = run(how, CLI, "--inventory", *args, check_status=status)
        self.assertEqual(r.stdout.count(b"\n"), 1)
        return json.loads(r.stdout)

    def test_every_slot_in_every_case(self):
        for name, path in tables():
            with open(path, "rb") as f:
                devices, ended = memory_devices(f.read())
            nothing = not ended and not devices
            with self.subTest(table=name):
                got = self.inventory([path], status=NOT_READ if nothing else 0)
                if nothing:
                    self.assertEqual((got["table_read"], got["reason"], got["slots"]),
                                     (False, "damaged SMBIOS table", []))
                    continue
                self.assertEqual(got["coverage"], "whole" if ended else "damaged")
                self.assertEqual([(s["index"], s["state"]) for s in got["slots"]],
                                 [(i, state) for i, (_, state) in enumerate(devices)])
                for s in got["slots"]:
                    self.assertEqual(s["size_mb"] is None, s["state"] == "unknown", s)
                    self.assertEqual("part_number" in s, s["state"] == "fitted", s)
                    self.assertEqual(s["place"], f"{s['bank']} / {s['slot']}" if s["bank"] else s["slot"])
        got = self.inventory(["--none"], status=NOT_READ)
        self.assertEqual((got["table_read"], got["reason"], got["slots"]), (False, "no SMBIOS table", []))

    def test_fitted_and_redacted(self):
        server = os.path.join(TABLES, "server-2s-48slot.dmi")
        plain = self.inventory([server])
        fitted = self.inventory([server], "--fitted")
        self.assertEqual(fitted["slots"], [s for s in plain["slots"] if s["state"] == "fitted"])
        redacted = json.dumps(self.inventory([server], "--redact"))
        for s in fitted["slots"]:
            self.assertNotIn(f'"{s["serial"]}"', redacted)
        self.assertNotIn("0123456789", redacted)
        self.assertIn('"serial": "redacted:', redacted)


class Schemas(unittest.TestCase):
    """Every JSON the command writes follows its schema (schemas/): the
    library's line and the inventory of every table, generated and real,
    damaged and unread, plain, fitted and redacted; the inventory with a
    state and its differences; every line of the change log."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
        import schemas
        cls.report = staticmethod(schemas.validator("report-1"))
        cls.inventory = staticmethod(schemas.validator("inventory-1"))
        cls.change = staticmethod(schemas.validator("change-1"))

    def test_every_table_in_every_form(self):
        unread = [["--none"], ["--unreadable", os.path.join(TABLES, "desktop-4slot.dmi")]]
        for how in [[path] for _, path in tables()] + unread:
            with self.subTest(table=how[-1]):
                self.report(json.loads(run(how, CLI, "--json").stdout), "--json")
                for extra in ((), ("--fitted",), ("--redact",)):
                    self.inventory(json.loads(run(how, CLI, "--inventory", *extra).stdout), f"--inventory {extra}")

    def test_a_size_must_agree_with_the_state(self):
        doc = json.loads(run([os.path.join(TABLES, "desktop-4slot.dmi")], CLI, "--inventory").stdout)
        empty = next(s for s in doc["slots"] if s["state"] == "empty")
        for state, size, valid in (("empty", 0, True), ("empty", 16384, False), ("empty", None, False),
                                   ("unknown", None, True), ("unknown", 16384, False), ("unknown", 0, False)):
            with self.subTest(state=state, size=size):
                empty.update(state=state, size_mb=size)
                if valid:
                    self.inventory(doc, "")
                else:
                    with self.assertRaises(AssertionError):
                        self.inventory(doc, "")

    def test_the_state_and_its_log(self):
        with open(os.path.join(TABLES, "desktop-4slot.dmi"), "rb") as f:
            desktop = f.read()
        scratch = tempfile.mkdtemp(prefix="quorvel-schemas-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        state = os.path.join(scratch, "state")
        variants = [desktop, with_module(with_module(desktop, 0, size_mb=0), 2, configured_mts=2400),
                    with_module(desktop, 1, size_mb=16384, serial="NEW1"), without_device(desktop, 3)]
        for i, table in enumerate(variants):
            path = os.path.join(scratch, f"t{i}.dmi")
            with open(path, "wb") as f:
                f.write(table)
            got = json.loads(run([path], CLI, "--inventory", "--state", state, check_status=0).stdout)
            self.inventory(got, f"variant {i}")
        self.assertTrue(got["state"]["changes"], "the last variant differs")
        run([path], CLI, "--accept", "--state", state, check_status=0)
        with open(os.path.join(state, "changes.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        self.assertGreater(len(lines), 4)
        for line in lines:
            self.change(line, json.dumps(line))
        # Each schema validates on its own, offline, as jsonschema.validate
        # takes it from its file: what it refers to is bundled, and the
        # copies are the inventory's own.
        import jsonschema
        import socket
        folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "schemas")

        def load(name):
            with open(os.path.join(folder, name + ".schema.json")) as f:
                return json.load(f)

        def refused(*args, **kwargs):
            raise AssertionError("a schema reached for the network")

        connect = socket.socket.connect
        socket.socket.connect = refused
        self.addCleanup(setattr, socket.socket, "connect", connect)
        inventory = json.loads(run([path], CLI, "--inventory", "--state", state, check_status=0).stdout)
        for name, doc in (("inventory-1", inventory), ("change-1", lines[1]), ("fact-1", inventory),
                          ("fact-1", {"quorvel": inventory})):
            with self.subTest(schema=name):
                jsonschema.validate(doc, load(name))
        inv = load("inventory-1")
        self.assertEqual(load("change-1")["$defs"]["module"], inv["$defs"]["module"])
        fact = load("fact-1")["$defs"]
        self.assertEqual(fact["inventory"], {k: v for k, v in inv.items() if k not in ("$schema", "$id", "$defs")})
        for name, part in inv["$defs"].items():
            self.assertEqual(fact[name], part, name)


class Escaping(unittest.TestCase):
    """Bytes a terminal would obey show as \\xHH exactly once, in every
    table form; so does text the user typed, echoed in an error."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")

    def test_control_bytes_are_escaped_once(self):
        path = os.path.join(TABLES, "controls-in-strings.dmi")
        want = {"SLOT": r"A\x7fB", "MANUFACTURER": r"M\xc2\x85X", "PART": r"P\xc2\x9bQ"}
        for args in ([], ["-r"], ["-P"]):
            with self.subTest(args=args):
                out = run([path], CLI, *args, "-o", "SLOT,MANUFACTURER,PART", check_status=0).stdout.decode()
                for column, text in want.items():
                    self.assertEqual(out.count(text), 1, f"{column}: {out!r}")
                self.assertNotIn("\x7f", out)
                self.assertFalse(any(0x80 <= ord(c) <= 0x9f for c in out), out)
                # The part's literal text "\x7F" stays apart from a real DEL.
                self.assertIn(r"\x5cx7F", out)

    def test_what_the_user_typed_is_escaped_in_errors(self):
        r = subprocess.run([CLI, "-o", "X\x1b]52;c;Zm9v\x07"], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, b"quorvel: unknown column: X\\x1b]52;c;Zm9v\\x07 (see quorvel --help)\n")


class ExitStatus(unittest.TestCase):
    """0, 1, 2 and 3 as quorvel(1) lists them."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")

    def test_an_output_that_cannot_be_written_is_status_1(self):
        desktop = os.path.join(TABLES, "desktop-4slot.dmi")
        cases = [(f, a) for f, a in forms()] + [("raw", ["-r"]), ("help", ["--help"]), ("version", ["--version"])]
        for form, args in cases:
            with self.subTest(form=form), open("/dev/full", "w") as full:
                r = subprocess.run([WITH, desktop, CLI, *args], stdout=full, stderr=subprocess.PIPE, timeout=60)
                if r.returncode == SKIP:
                    self.skipTest(r.stderr.decode())
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.decode(), "quorvel: write error: No space left on device\n")

    def test_a_reader_that_went_away_is_no_error(self):
        # A pipe whose reader is gone: killed by SIGPIPE as a filter is, or,
        # with SIGPIPE ignored, EPIPE that is not reported.
        desktop = os.path.join(TABLES, "desktop-4slot.dmi")
        for ignored in (False, True):
            with self.subTest(sigpipe_ignored=ignored):
                read_end, write_end = os.pipe()
                os.close(read_end)
                r = subprocess.run([WITH, desktop, CLI, "--prometheus"], stdout=write_end, stderr=subprocess.PIPE,
                                   timeout=60, preexec_fn=(lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
                                   if ignored else None)
                os.close(write_end)
                if r.returncode == SKIP:
                    self.skipTest(r.stderr.decode())
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.returncode, 0 if ignored else -signal.SIGPIPE)

    def test_bad_usage_is_one_line_and_status_2(self):
        for args in (["-x"], ["-xJ"], ["-n", "-xJ"], ["--out"], ["--output", "NOSUCH"], ["--json", "--prometheus"],
                     ["-r", "-P"], ["--write"], ["--write", ""], ["--summary=sometimes"], ["extra"], ["--serials"],
                     ["-J", "-o", "SLOT", "-b", "-n"], ["--prometheus", "-n"], ["-J", "--summary=only"],
                     ["-o", "SERIAL", "--prometheus"], ["-J", "-r"]):
            with self.subTest(args=args):
                r = subprocess.run([CLI, *args], capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(len(r.stderr.decode().splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith(b"quorvel: "), r.stderr)
                self.assertNotIn(CLI.encode(), r.stderr, "names the option, not the program")

    def test_help_and_version(self):
        h = subprocess.run([CLI, "--help"], capture_output=True, timeout=30)
        self.assertEqual(h.returncode, 0)
        for text in (b"SLOT", b"SIZE", b"SERIAL", b"VOLTAGE", b"FORM", b"Exit status:", b" 3  "):
            self.assertIn(text, h.stdout)
        v = subprocess.run([CLI, "-V"], capture_output=True, timeout=30)
        self.assertEqual(v.stdout.decode(), f"quorvel {VERSION}\n")

    def test_columns_in_a_turkish_locale(self):
        with tempfile.TemporaryDirectory(prefix="quorvel-locale-") as d:
            localedef = shutil.which("localedef")
            made = localedef and subprocess.run([localedef, "-i", "tr_TR", "-f", "UTF-8",
                                                 os.path.join(d, "tr_TR.UTF-8")],
                                                capture_output=True, timeout=120).returncode in (0, 1)
            if not made or not os.path.isdir(os.path.join(d, "tr_TR.UTF-8")):
                self.skipTest("cannot make the tr_TR.UTF-8 locale here (Debian: locales, for localedef)")
            env = dict(os.environ, LOCPATH=d, LC_ALL="tr_TR.UTF-8")
            desktop = os.path.join(TABLES, "desktop-4slot.dmi")
            r = subprocess.run([WITH, desktop, CLI, "-r", "-o", "serial,index,configured,slot"], env=env,
                               capture_output=True, timeout=60)
            if r.returncode == SKIP:
                self.skipTest(r.stderr.decode())
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.startswith(b"SERIAL INDEX CONFIGURED SLOT\n"), r.stdout)


class Completion(unittest.TestCase):
    """The bash completion offers what the command takes, and nothing else."""

    COMPLETION = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                              "cli", "quorvel.bash-completion")

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")
        cls.bash = tool("bash", "bash")
        cls.help = subprocess.run([CLI, "--help"], capture_output=True, text=True, timeout=30).stdout

    def complete(self, *words, cwd=None):
        """(COMPREPLY, whether nospace is on) for the command line `words`,
        the last being the word under the cursor, split as bash splits it."""
        script = ('exec 3>&2; source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                  'compopt() { [ "$1 $2" = "-o nospace" ] && echo NOSPACE >&3; return 0; }; '
                  '_quorvel; printf "%s\\n" "${COMPREPLY[@]}"')
        r = subprocess.run([self.bash, "-c", script, "bash", self.COMPLETION, "quorvel", *words], cwd=cwd,
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [w for w in r.stdout.split("\n") if w], "NOSPACE" in r.stderr

    def test_the_lists_are_the_commands_own(self):
        options = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", self.help.split("Columns:")[0]))
        offered, _ = self.complete("")
        self.assertEqual({w.rstrip("=") for w in offered}, options)
        columns = re.findall(r"^ +([A-Z][A-Z-]*)  ", self.help.split("Columns:")[1].split("Exit status:")[0], re.M)
        self.assertEqual(self.complete("-o", "")[0], columns)

    def test_summary_values_take_no_space_and_write_takes_files(self):
        self.assertEqual(self.complete("--summ"), (["--summary="], True))
        self.assertEqual(self.complete("--summary", "=")[0], ["never", "always", "only"])
        self.assertEqual(self.complete("--summary", "=", "a")[0], ["always"])
        self.assertEqual(self.complete("--summary=o")[0], ["--summary=only"])
        self.assertEqual(self.complete("-o", "SLOT,SE"), (["SLOT,SERIAL"], True))
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "quorvel.prom"), "w").close()
            self.assertEqual(self.complete("--prometheus", "--write", "quo", cwd=d)[0], ["quorvel.prom"])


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

    def test_only_a_regular_file_is_replaced(self):
        # Each maker puts something at the target; the command must refuse
        # it untouched, with status 1, and leave nothing else behind.
        def fifo(path):
            os.mkfifo(path)

        def sock(path):
            s = socket.socket(socket.AF_UNIX)
            s.bind(path)
            self.addCleanup(s.close)

        def link_to_fifo(path):
            os.mkfifo(path + ".fifo")
            os.symlink(os.path.basename(path) + ".fifo", path)

        for name, make, kind in [("directory", os.mkdir, "a directory"), ("fifo", fifo, "a FIFO"),
                                 ("socket", sock, "a socket"), ("symlink to a fifo", link_to_fifo, "a FIFO")]:
            with self.subTest(target=name):
                make(self.target)
                before = sorted(os.listdir(self.dir))
                mode = os.lstat(self.target).st_mode
                r = run([self.table], CLI, "--prometheus", "--write", self.target, check_status=1)
                self.assertIn(f"quorvel: refusing to replace {self.target}: {kind}", r.stderr.decode())
                self.assertEqual(sorted(os.listdir(self.dir)), before)
                self.assertEqual(os.lstat(self.target).st_mode, mode)
                for n in before:
                    p = os.path.join(self.dir, n)
                    shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)

    def test_a_device_node_is_never_replaced(self):
        # As root, in a private mount namespace, on a tmpfs of its own: a
        # scratch null device where the metrics file would go.
        if os.geteuid() != 0:
            # Only root may make a device node. An ordinary user cannot harm
            # the machine's own /dev/null, and the refusal comes first.
            r = run([self.table], CLI, "--prometheus", "--write", "/dev/null", check_status=1)
            self.assertIn("refusing to replace /dev/null: a device node", r.stderr.decode())
            self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
            return
        unshare = tool("unshare", "util-linux")
        script = ('set -e; mount -t tmpfs -o mode=0755 none "$1"; mknod "$1/quorvel.prom" c 1 3; '
                  'set +e; "$2" "$3" "$4" --prometheus --write "$1/quorvel.prom"; echo "exit $?"; '
                  'stat -c "%F %t:%T" "$1/quorvel.prom"; ls -A "$1"')
        r = subprocess.run([unshare, "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                            self.dir, WITH, self.table, CLI], capture_output=True, timeout=60)
        if r.returncode != 0 and b"exit" not in r.stdout:
            self.skipTest(f"no private mount namespace here: {r.stderr.decode().strip()}")
        self.assertEqual(r.stdout.decode().split("\n")[:3], ["exit 1", "character special file 1:3", "quorvel.prom"])
        self.assertIn("a device node", r.stderr.decode())

    def test_a_file_size_limit_fails_the_write_and_leaves_the_old_file(self):
        # systemd's LimitFSIZE= as prlimit sets it: the write fails with
        # EFBIG (not SIGXFSZ, which would leave the new file behind).
        prlimit = tool("prlimit", "util-linux")
        with open(self.target, "w") as f:
            f.write("old\n")
        r = run([os.path.join(TABLES, "server-2s-48slot.dmi")], prlimit, "--fsize=1024", "--", CLI,
                "--prometheus", "--write", self.target)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("File too large", r.stderr.decode())
        self.assertEqual(os.listdir(self.dir), ["quorvel.prom"])
        with open(self.target) as f:
            self.assertEqual(f.read(), "old\n")

    def test_any_valid_file_name_and_dash_for_standard_output(self):
        long_name = os.path.join(self.dir, "m" * 250 + ".prom")
        run([self.table], CLI, "--prometheus", "--write", long_name, check_status=0)
        self.assertEqual(os.listdir(self.dir), [os.path.basename(long_name)])
        r = run([self.table], CLI, "--json", "--write", "-", check_status=0)
        self.assertTrue(r.stdout.startswith(b'{"total_mb":'))
        self.assertFalse(os.path.exists("-"))

    def test_a_signal_during_the_write_leaves_the_old_file_and_no_other(self):
        # strace holds the command in the fsync of its new file, before it is
        # named and renamed, while the test sends the signal: SIGKILL too,
        # which no handler sees, leaves nothing, as the file has no name yet.
        strace = tool("strace", "strace")
        with open(self.target, "w") as f:
            f.write("old\n")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                tracer = subprocess.Popen([strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                           "-e", "inject=fsync:delay_enter=2000000", WITH, self.table, CLI,
                                           "--prometheus", "--write", self.target],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    deadline = time.monotonic() + 30
                    while not self.held_in_fsync(tracer.pid):
                        self.assertIsNone(tracer.poll(), "the command ended before its write")
                        self.assertLess(time.monotonic(), deadline, "the command never flushed a file")
                        time.sleep(0.01)
                    pid = self.command_pid(tracer.pid)
                    os.kill(pid, sig)
                    tracer.wait(timeout=30)
                finally:
                    if tracer.poll() is None:
                        tracer.kill()
                        tracer.wait()
                    tracer.stderr.close()
                self.assertEqual(tracer.returncode, -sig, "ends as the signal would")
                self.assertEqual(os.listdir(self.dir), ["quorvel.prom"])
                with open(self.target) as f:
                    self.assertEqual(f.read(), "old\n")

    def held_in_fsync(self, root):
        """Whether the quorvel process below `root` waits in fsync (74)."""
        try:
            with open(f"/proc/{self.command_pid(root)}/syscall") as f:
                return f.read().split()[0] == "74"
        except (OSError, IndexError, AssertionError):
            return False

    @staticmethod
    def command_pid(root):
        """The pid of the quorvel process below `root`."""
        todo = [root]
        while todo:
            pid = todo.pop()
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0] == CLI.encode():
                        return pid
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/children") as f:
                        todo += [int(c) for c in f.read().split()]
            except FileNotFoundError:
                continue
        raise AssertionError("the command's process was not found")

    def test_a_table_written_from_a_terminal_does_not_take_its_width(self):
        script = tool("script", "util-linux")
        from_pty = os.path.join(self.dir, "from-pty")
        from_pipe = os.path.join(self.dir, "from-pipe")

        def quote(a):
            return "'" + a.replace("'", "'\\''") + "'"

        line = " ".join(quote(a) for a in [WITH, self.table, CLI, "--output-all", "--write", from_pty])
        r = subprocess.run([script, "-q", "-e", "-c", f"stty cols 50 && {line}", "/dev/null"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if r.returncode == SKIP:
            self.skipTest(r.stderr.decode())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        run([self.table], CLI, "--output-all", "--write", from_pipe, check_status=0)
        with open(from_pty) as a, open(from_pipe) as b:
            pty_text, pipe_text = a.read(), b.read()
        self.assertEqual(pty_text, pipe_text)
        self.assertGreater(max(len(line) for line in pipe_text.splitlines()), 50)


# Which string fields of which structures identify a machine or a part:
# (type, offset of the string number), as the SMBIOS reference lays them out.
SECRET_STRINGS = [(1, 0x07), (2, 0x07), (2, 0x08), (3, 0x07), (3, 0x08), (4, 0x20), (4, 0x21), (17, 0x18),
                  (17, 0x19), (22, 0x07), (39, 0x08), (39, 0x09)]
# And the numbers: (type, offset, size): the system UUID, a battery's SBDS serial.
SECRET_NUMBERS = [(1, 0x08, 16), (22, 0x10, 2)]


def secrets_of(table):
    """The serials and asset tags of a table, and its system UUID (not a
    placeholder of all 00 or all FF)."""
    found = []
    for kind, area, strings in ((x.kind, x.area, x.strings) for x in walk(table).structures):
        for t, off in SECRET_STRINGS:
            if t == kind and off < len(area) and 0 < area[off] <= len(strings):
                found.append(strings[area[off] - 1].strip(b" "))
        if kind == 1 and len(area) >= 0x18 and area[0x08:0x18].strip(b"\0") and area[0x08:0x18].strip(b"\xff"):
            found.append(area[0x08:0x18])
    return found


def distinctive(secret):
    """A serial that stands for one part: a placeholder ("NO DIMM",
    "00000000") may also be a slot's name or a maker, which stay."""
    return len(secret) == 16 or (len(secret) >= 5 and re.search(rb"[0-9]", secret) and len(set(secret)) > 1)


# Real tables with a structure of a Length no version of the reference
# defines, and where the proof (which also doubts the structure before it)
# stops for it.
ODD_LENGTHS = {"vm-virtualbox-no-type17.dmi": 313}  # OEM Strings of Length 7, not 5


def damaged_at_every_structure(table):
    """(what, table) of the table as given, then damaged at each of its
    structures in every way firmware and cut copies damage them: a Length
    of 0, 2 or 255 or 8 too long; the string set's NULs lost (made spaces),
    or its closing double NUL gone; cut inside the header, the formatted
    area and the strings."""
    yield "whole", table
    for x in walk(table).structures:
        at, strings = x.at, x.at + len(x.area)
        for length in (0, 2, 255, len(x.area) + 8):
            if length <= 255:
                yield f"Length {length} at {at}", table[:at + 1] + bytes([length]) + table[at + 2:]
        yield f"string NULs lost at {at}", table[:strings] + table[strings:x.end].replace(b"\0", b" ") + table[x.end:]
        if x.end - strings >= 2:
            yield f"double NUL lost at {at}", table[:x.end - 2] + table[x.end:]
        yield f"cut in the header at {at}", table[:at + 2]
        yield f"cut in the formatted area at {at}", table[:at + max(4, len(x.area) // 2)]
        if x.end - strings > 2:
            yield f"cut in the strings at {at}", table[:(strings + x.end) // 2]


class Redaction(unittest.TestCase):
    """--redact and --redact-table keep serials out of a bug report."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")
        need(PROBE, "the probe")

    def test_digests_are_stable_distinct_and_keep_every_other_byte(self):
        desktop = os.path.join(TABLES, "desktop-4slot.dmi")
        plain = json.loads(run([desktop], CLI, "-J", check_status=0).stdout)
        once = json.loads(run([desktop], CLI, "-J", "--redact", check_status=0).stdout)
        again = json.loads(run([desktop], CLI, "-J", "--redact", check_status=0).stdout)
        self.assertEqual(once, again, "the same module gives the same digest")
        digests = [s["serial"] for s in once["slots"] if "serial" in s]
        self.assertEqual(len(digests), 2)
        self.assertEqual(len(set(digests)), 2, "two modules, two digests")
        for d in digests:
            self.assertRegex(d, r"^redacted:[0-9a-f]{12}$")
        for p, r in zip(plain["slots"], once["slots"]):
            p.pop("serial", None)
            r.pop("serial", None)
            self.assertEqual(p, r)
        table = run([desktop], CLI, "--redact", "-o", "SLOT,SERIAL", check_status=0).stdout.decode()
        pairs = run([desktop], CLI, "--redact", "-P", "-o", "SERIAL", check_status=0).stdout.decode()
        for serial in ("501C661C", "4E396332"):
            self.assertNotIn(serial, table + pairs)
        self.assertIn(digests[0], table)
        self.assertIn(f'SERIAL="{digests[0]}"', pairs)
        # Asset tags are identifiers too.
        server = os.path.join(TABLES, "server-2s-48slot.dmi")
        self.assertIn('ASSET="0123456789"', run([server], CLI, "-P", "-o", "ASSET", check_status=0).stdout.decode())
        tags = run([server], CLI, "--redact", "-P", "-o", "ASSET,SERIAL", check_status=0).stdout.decode()
        self.assertNotIn("0123456789", tags)
        self.assertRegex(tags, r'ASSET="redacted:[0-9a-f]{12}"')

    def test_a_redacted_table_decodes_the_same_without_a_serial(self):
        for name, path in tables():
            with self.subTest(table=name):
                with open(path, "rb") as f:
                    original = f.read()
                with tempfile.TemporaryDirectory() as d:
                    out = os.path.join(d, "redacted.dmi")
                    r = subprocess.run([CLI, "--redact-table", path, "--write", out], capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(out, "rb") as f:
                        copy = f.read()
                    self.assertEqual(len(copy), len(original))
                    for secret in filter(distinctive, secrets_of(original)):
                        self.assertFalse(secret in copy, f"{secret!r} remains in the copy")
                    for x in walk(copy).structures:
                        for t, off, size in SECRET_NUMBERS:
                            if t == x.kind and off + size <= len(x.area):
                                self.assertEqual(x.area[off:off + size], bytes(size), (t, off))
                    before = json.loads(run([path], PROBE, "json", check_status=0).stdout.splitlines()[0])
                    after = json.loads(run([out], PROBE, "json", check_status=0).stdout.splitlines()[0])
                    for s in before["slots"]:
                        if "serial" in s:
                            s["serial"] = ""
                    if b"are zeroed" not in r.stderr:
                        # Shorter serials may let a cut list hold more slots.
                        self.assertEqual(after["total_mb"], before["total_mb"])
                        self.assertEqual(after["slots"][:len(before["slots"])], before["slots"])
                    else:
                        # What could not be proven is gone; what was, reads the same.
                        self.assertEqual(after["slots"], before["slots"][:len(after["slots"])])

    def test_no_secret_of_the_undamaged_table_stays_in_any_copy(self):
        """Every table, and each damaged at every structure in every way: the
        copy holds no serial, asset tag or UUID of the table *before* the
        damage, in its bytes or in dmidecode's decoding of it; everything
        from where the proof stops is zeroed, and the command says so; or
        no copy is written at all, and the command says why."""
        dmidecode = tool("dmidecode", "dmidecode")
        # A sanitizer build watches the command, not dmidecode: there the
        # decoding, which shows only bytes the copy holds, is read of the
        # whole tables alone, to halve the time.
        sanitized = "ASAN_OPTIONS" in os.environ

        def redact(scratch, case):
            (_, what, table, _) = case
            given, out = os.path.join(scratch, "given.dmi"), os.path.join(scratch, "redacted.dmi")
            with open(given, "wb") as f:
                f.write(table)
            r = subprocess.run([CLI, "--redact-table", given, "--write", out], capture_output=True, timeout=60)
            if not os.path.exists(out):
                return r, None, b""
            with open(out, "rb") as f:
                copy = f.read()
            return r, copy, dmidecode_decoding(dmidecode, copy) if not sanitized or what == "whole" else b""

        cases = []
        for name, path in tables():
            with open(path, "rb") as f:
                original = f.read()
            secrets = [s for s in secrets_of(original) if distinctive(s)]
            cases += [(name, what, table, secrets) for what, table in damaged_at_every_structure(original)]
        refused = 0
        # Tens of thousands of runs: four at a time.
        with tempfile.TemporaryDirectory() as d, concurrent.futures.ThreadPoolExecutor(4) as pool:
            slots = [os.path.join(d, str(i)) for i in range(len(cases))]
            for folder in slots:
                os.mkdir(folder)
            results = pool.map(redact, slots, cases)
            for (name, what, table, secrets), (r, copy, decoded) in zip(cases, results):
                with self.subTest(table=name, damage=what):
                    if copy is None:
                        self.assertNotEqual(what, "whole", r.stderr)
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertIn(b"no copy written", r.stderr)
                        refused += 1
                        continue
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(len(copy), len(table))
                    for secret in secrets:
                        self.assertFalse(secret in copy, f"{secret!r} remains in the copy")
                        if len(secret) != 16:
                            self.assertFalse(secret in decoded, f"dmidecode shows {secret!r}")
                    said = re.search(rb"proven past byte (\d+)", r.stderr)
                    zeroed_from = int(said.group(1)) if said else len(table)
                    self.assertEqual(copy[zeroed_from:], bytes(len(table) - zeroed_from))
                    if what == "whole" and name.endswith(".dmi") and not re.search("damaged|truncated", name):
                        # A real table as it was read is proven to its end,
                        # but one of a Length no version defines.
                        self.assertEqual(zeroed_from, ODD_LENGTHS.get(name, walk_end(table)), r.stderr)
        # Refusing is the last resort, not the rule.
        self.assertLess(refused, len(cases) // 100)

    def test_a_serial_past_a_damaged_array_is_found_at_the_next_plausible_header(self):
        # A damaged memory array (Length 2), then an intact module, and the
        # module's serial copied into the system's SKU before the damage: the
        # module is found at its own header, not at the next double NUL
        # (inside the array's formatted area), so the copy goes too. (The
        # boot structure before the array is not proven either: no plausible
        # header follows it.)
        system = bytes([1, 0x1B, 0x01, 0x00, 0, 0, 0, 0]) + bytes(16) + bytes([0, 1, 0]) + b"SKU 4E396332\0\0"
        boot = bytes([32, 0x0B, 0x02, 0x00]) + bytes(7) + b"\0\0"
        array = bytes([16, 2, 0x03, 0x00, 3, 3, 3]) + (0x01000000).to_bytes(4, "little") + bytes(8) + b"\0\0"
        module = bytes([17, 0x28, 0x04, 0x00]) + bytes(0x14) + bytes([0, 1, 0]) + bytes(0x28 - 0x1B) + b"4E396332\0\0"
        table = system + boot + array + module + bytes([127, 4, 0xFF, 0xFF, 0, 0])
        with tempfile.TemporaryDirectory() as d:
            given, out = os.path.join(d, "given.dmi"), os.path.join(d, "redacted.dmi")
            with open(given, "wb") as f:
                f.write(table)
            r = subprocess.run([CLI, "--redact-table", given, "--write", out], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"proven past byte {len(system)}".encode(), r.stderr)
            with open(out, "rb") as f:
                copy = f.read()
        self.assertEqual(copy, system.replace(b"SKU 4E396332", b" " * 12) + bytes(len(table) - len(system)))

    def test_a_copy_where_no_rule_blanks_it_is_not_written(self):
        # A module's serial in the formatted area of an on-board devices
        # structure, a layout whose bytes are fields: nothing may blank them,
        # so no copy is written, and the command says why without the serial.
        with open(os.path.join(TABLES, "desktop-4slot.dmi"), "rb") as f:
            desktop = f.read()
        devices = bytes([10, 4 + 8, 0xAA, 0x00]) + b"501C661C" + b"\0\0"
        with tempfile.TemporaryDirectory() as d:
            given, out = os.path.join(d, "given.dmi"), os.path.join(d, "redacted.dmi")
            with open(given, "wb") as f:
                f.write(devices + desktop)
            r = subprocess.run([CLI, "--redact-table", given, "--write", out], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn(b"no copy written: a serial number or asset tag", r.stderr)
            self.assertNotIn(b"501C661C", r.stderr)
            self.assertEqual(os.listdir(d), ["given.dmi"])

    def test_a_table_that_cannot_be_read_is_status_1(self):
        # Never a crash: a folder once threw from the stream's read.
        empty = tempfile.NamedTemporaryFile(suffix=".dmi")
        self.addCleanup(empty.close)
        with tempfile.TemporaryDirectory() as d:
            for given, said in [("/nonexistent/table.dmi", "cannot open /nonexistent/table.dmi"),
                                (empty.name, f"{empty.name} is empty"),
                                (d, f"cannot read {d}: Is a directory")]:
                with self.subTest(table=given):
                    r = subprocess.run([CLI, "--redact-table", given, "--write", os.path.join(d, "copy.dmi")],
                                       capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(said, r.stderr.decode())
                    self.assertEqual(os.listdir(d), [])

    def test_a_redacted_table_goes_to_a_file_only(self):
        r = subprocess.run([CLI, "--redact-table", os.path.join(TABLES, "desktop-4slot.dmi")], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"--redact-table goes with --write", r.stderr)


class Fitted(unittest.TestCase):
    """--fitted shows the modules alone; the counts still cover every slot."""

    @classmethod
    def setUpClass(cls):
        need(CLI, "the quorvel command")

    def test_only_fitted_rows_and_entries_and_whole_counts(self):
        vm = os.path.join(TABLES, "vm-128slot.dmi")
        full = json.loads(run([vm], CLI, "-J", check_status=0).stdout)
        fitted = json.loads(run([vm], CLI, "-J", "--fitted", check_status=0).stdout)
        self.assertEqual(fitted["slots"], [s for s in full["slots"] if "type" in s])
        self.assertEqual(fitted["total_mb"], full["total_mb"])
        rows = run([vm], CLI, "--fitted", "-n", "-r", "-o", "INDEX", check_status=0).stdout.decode().splitlines()
        expected = [str(i) for i, s in enumerate(full["slots"]) if "type" in s]
        self.assertEqual(rows, expected, "the rows keep their index in the whole list")
        summary = run([vm], CLI, "--fitted", "--summary=only", check_status=0).stdout.decode()
        self.assertRegex(summary, r"Slots described: +128\n")

    def test_unchanged_entries_are_the_librarys_bytes(self):
        # --fitted rewrites the line; on a table whose slots are all fitted
        # the result is the library's line byte for byte.
        laptop = os.path.join(TABLES, "laptop-soldered.dmi")
        self.assertEqual(run([laptop], CLI, "-J", "--fitted", check_status=0).stdout,
                         run([laptop], CLI, "-J", check_status=0).stdout)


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
                with open(path, "rb") as f:
                    devices, ended = memory_devices(f.read())
                listed = json.loads(run([path], PROBE, "json", check_status=0).stdout)["slots"]
                nothing = not ended and not devices
                run([path], CLI, "--prometheus", "--write", target, check_status=NOT_READ if nothing else 0)
                scraped = urllib.request.urlopen(self.url, timeout=10).read().decode()
                samples = parse_metrics("\n".join(line for line in scraped.split("\n")
                                                  if line.startswith(("quorvel_", "node_textfile_scrape_error"))))
                self.assertIn(("node_textfile_scrape_error", {}, 0.0), samples, name)
                self.assertIn(("quorvel_memory_table_read_success", {}, 0.0 if nothing else 1.0), samples, name)
                served = sorted((int(ls["index"]), ls["slot"]) for n, ls, _ in samples
                                if n == "quorvel_memory_module_size_bytes")
                # Every slot of known state, named as the library names it.
                self.assertEqual([i for i, _ in served], [i for i, (_, state) in enumerate(devices)
                                                          if state != "unknown"], name)
                self.assertEqual([(i, n) for i, n in served if i < len(listed)],
                                 [(i, s["slot"]) for i, s in enumerate(listed) if devices[i][1] != "unknown"], name)


if __name__ == "__main__":
    unittest.main()
