#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Holds the library's report on real firmware tables against an independent
decoding of their memory devices (NAME.dmi beside NAME.t17.txt).

    check_samples.py DUMP_REPORT SAMPLES_DIR

Exits 77 (skipped) when SAMPLES_DIR does not exist."""

import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from smbios_testing import dmidecode_devices as devices, dmidecode_text as text  # noqa: E402

TYPES = {"SDRAM", "DDR", "DDR2", "DDR3", "DDR4", "LPDDR4", "DDR5", "LPDDR5"}
FORMS = {"SIMM", "DIMM", "RIMM", "SODIMM", "SRIMM", "FB-DIMM"}
UNITS = {"kB": 1 / 1024, "MB": 1, "GB": 1024, "TB": 1024 * 1024}


def size_mb(v):
    m = re.match(r"(\d+) (kB|MB|GB|TB)$", v or "")
    return int(int(m.group(1)) * UNITS[m.group(2)]) if m else 0


def number(v):
    m = re.match(r"(\d+) MT/s$", v or "")
    return int(m.group(1)) if m else 0


def millivolts(v):
    m = re.match(r"([\d.]+) V$", v or "")
    return round(float(m.group(1)) * 1000) if m else 0


def compare(name, report, decoded):
    problems = []
    slots = report["slots"]
    if len(slots) != len(decoded):
        return [f"{name}: {len(slots)} entries, {len(decoded)} devices decoded"]
    for i, (s, d) in enumerate(zip(slots, decoded)):
        want = {"slot": text(d.get("Locator")), "size_mb": size_mb(d.get("Size"))}
        if want["size_mb"] > 0:
            t = d.get("Type", "")
            f = d.get("Form Factor", "")
            want.update({
                "type": t if t in TYPES else "Unknown",
                "speed_mts": number(d.get("Speed")),
                "configured_speed_mts": number(d.get("Configured Memory Speed")),
                "manufacturer": text(d.get("Manufacturer")),
                "part_number": text(d.get("Part Number")),
                "serial": text(d.get("Serial Number")),
                "voltage_mv": millivolts(d.get("Configured Voltage")),
                "form_factor": f if f in FORMS else "Other",
            })
        for key, value in want.items():
            if s.get(key) != value:
                problems.append(f"{name} device {i} {key}: report {s.get(key)!r}, decoded {value!r}")
        if set(s) != set(want):
            problems.append(f"{name} device {i}: fields {sorted(s)} instead of {sorted(want)}")
    return problems


def main():
    dump, samples = sys.argv[1], sys.argv[2]
    if not os.path.isdir(samples):
        print(f"no samples at {samples}: skipped")
        return 77
    names = sorted(f[:-4] for f in os.listdir(samples) if f.endswith(".dmi"))
    problems = []
    for name in names:
        decoding = os.path.join(samples, name + ".t17.txt")
        if not os.path.exists(decoding):
            continue
        out = subprocess.run([dump, os.path.join(samples, name + ".dmi")], check=True,
                             capture_output=True).stdout
        report = json.loads(out.decode("utf-8"))
        with open(decoding, encoding="utf-8", errors="replace") as f:
            problems += compare(name, report, devices(f.read()))
    for p in problems:
        print(p)
    print(f"{len(names)} samples, {len(problems)} differences")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
