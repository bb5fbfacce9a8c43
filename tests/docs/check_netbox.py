# SPDX-License-Identifier: MIT
"""docs/inventory.md's NetBox CSV, as an operator pastes it, on every
generated table and every real sample: NetBox takes an asset tag only
where it is empty or unique (across the whole fleet: here, across all the
tables), and one module per bay of a device; every fitted slot gets its
row.
    check_netbox.py QUORVEL WITH_DMI_TABLE TABLES_DIR SAMPLES_DIR inventory.md
Exits 77 (skipped) without jq, or where the table cannot be shown."""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import sys

SKIP = 77


def recipe(text):
    block = next(b for b in re.findall(r"```sh\n(.*?)```", text, re.S) if "module_bay" in b)
    return re.search(r"jq -r '(.*)'", block, re.S).group(1)


def main() -> int:
    quorvel, with_table, tables, samples, doc = sys.argv[1:6]
    if not shutil.which("jq"):
        print("jq not found (Debian: jq)")
        return SKIP
    with open(doc) as f:
        program = recipe(f.read())
    # What the recipe keeps and what it empties, on a machine made for it.
    made = [("P0 / A1", "fitted", "INV-7781"), ("P0 / A2", "fitted", "INV-7782"),
            ("P0 / B1", "fitted", "Dimm0_AssetTag"), ("P0 / B2", "fitted", "01192511"),
            ("BANK 0 / X", "fitted", "01192511"), ("BANK 0 / X", "fitted", " None "),
            ("BANK 0 / X", "empty", "INV-7781"), ("P1 / A1", "fitted", "To Be Filled By O.E.M."),
            ("P1 / A2", "fitted", "0000000")]
    want = [("P0 / A1", "INV-7781"), ("P0 / A2", "INV-7782"), ("P0 / B1", ""), ("P0 / B2", ""),
            ("BANK 0 / X (index 4)", ""), ("BANK 0 / X (index 5)", ""), ("P1 / A1", ""), ("P1 / A2", "")]
    machine = {"host": "db-17", "slots": [
        {"index": i, "place": p, "state": st, "part_number": "P", "serial": "S", "asset_tag": t}
        for i, (p, st, t) in enumerate(made)]}
    out = subprocess.run(["jq", "-r", program], input=json.dumps(machine).encode(), capture_output=True, check=True)
    got = [(r["module_bay"], r["asset_tag"]) for r in csv.DictReader(io.StringIO(out.stdout.decode()))]
    failures = [] if got == want else [f"the made machine gives {got}, not {want}"]
    paths = [os.path.join(tables, n) for n in sorted(os.listdir(tables)) if n.endswith(".dmi")]
    if os.path.isdir(samples):
        paths += [os.path.join(samples, n) for n in sorted(os.listdir(samples)) if n.endswith(".dmi")]
    owners, rows = {}, 0
    for path in paths:
        name = os.path.basename(path)
        got = subprocess.run([with_table, path, quorvel, "--inventory"], capture_output=True)
        if got.returncode == SKIP:
            print(got.stderr.decode(errors="replace"))
            return SKIP
        inventory = json.loads(got.stdout)
        out = subprocess.run(["jq", "-r", program], input=got.stdout, capture_output=True, check=True).stdout
        table = list(csv.DictReader(io.StringIO(out.decode())))
        fitted = [s for s in inventory["slots"] if s["state"] == "fitted"]
        if len(table) != len(fitted):
            failures.append(f"{name}: {len(table)} rows for {len(fitted)} fitted slots")
        bays = [r["module_bay"] for r in table]
        if len(set(bays)) != len(bays):
            failures.append(f"{name}: a module bay twice: {sorted(b for b in bays if bays.count(b) > 1)}")
        for r in table:
            rows += 1
            tag = r["asset_tag"]
            if tag and owners.setdefault(tag, name) != name:
                failures.append(f"{name}: asset tag {tag!r} is also {owners[tag]}'s")
            elif tag and [x["asset_tag"] for x in table].count(tag) > 1:
                failures.append(f"{name}: asset tag {tag!r} on two modules")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"ok: {len(paths)} tables, {rows} rows; bays unique per machine, asset tags unique or empty; "
              f"{len(owners)} tags kept")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
