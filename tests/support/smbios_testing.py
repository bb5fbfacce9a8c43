# SPDX-License-Identifier: MIT
"""What the Python tests share: the tools they need, one walk over an
SMBIOS table written here independently of the library, one parser of the
Prometheus text exposition, and the tables the build generated."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from typing import NamedTuple

TYPE_MEMORY_DEVICE = 17
TYPE_END_OF_TABLE = 127
SIZE_UNKNOWN = 0xFFFF


def tool(name, package):
    """The path of a program the test needs; skips the test without it."""
    # An ordinary user's PATH may lack the sbin folders (dmidecode is there).
    path = shutil.which(name) or next((f"{d}/{name}" for d in ("/usr/bin", "/usr/sbin", "/sbin")
                                       if os.path.exists(f"{d}/{name}")), None)
    if path is None:
        raise unittest.SkipTest(f"{name} not found (Debian: {package})")
    return path


def generated_tables(folder):
    """(name, path) of every table the build's table builder wrote."""
    if not folder or not os.path.isdir(folder):
        raise unittest.SkipTest("the generated tables were not found")
    return [(f[:-4], os.path.join(folder, f)) for f in sorted(os.listdir(folder)) if f.endswith(".dmi")]


class Structure(NamedTuple):
    at: int           # offset of its first byte
    kind: int         # its type
    area: bytes       # its formatted area, header included
    strings: list     # its strings, as bytes
    end: int          # one past its terminating double NUL
    whole: bool       # its strings end inside the table


class Walk(NamedTuple):
    structures: list
    ended: bool       # the walk reached the end-of-table structure


def walk(table):
    """Every structure up to the end-of-table structure, by the rules of the
    SMBIOS reference: a header of four bytes, a Length of at least 4, a
    string set closed by a double NUL. A last structure whose strings run to
    the end of the table is yielded with whole False, and ends the walk."""
    out, p = [], 0
    while p + 4 <= len(table):
        kind, length = table[p], table[p + 1]
        if length < 4:
            break
        if kind == TYPE_END_OF_TABLE:
            return Walk(out, True)
        close = table.find(b"\0\0", p + length)
        whole = close >= 0
        end = close + 2 if whole else len(table)
        raw = table[p + length:close if whole else len(table)]
        strings = raw.split(b"\0") if raw else []
        out.append(Structure(p, kind, table[p:p + length], strings, end, whole))
        if not whole:
            break
        p = end
    return Walk(out, False)


def walk_end(table):
    """One past the last byte a walk reads: the end of the end-of-table
    structure; where damage stops it, the end of the last structure, or
    the type and length bytes of a header whose Length is under 4."""
    p = 0
    if len(table) < 4:
        return 0
    while p + 4 <= len(table):
        kind, length = table[p], table[p + 1]
        if length < 4:
            return p + 2
        close = table.find(b"\0\0", p + length)
        if close < 0:
            return len(table)
        if kind == TYPE_END_OF_TABLE:
            return close + 2
        p = close + 2
    return p


def memory_devices(table):
    """The memory devices of a table with their size state, and whether the
    table ends as it should: ([(structure, "fitted" | "empty" | "unknown")], ended).
    A device counts when its Length reaches the 2.1 fields (21) and its
    formatted area lies inside the table."""
    w = walk(table)
    out = []
    for s in w.structures:
        if s.kind != TYPE_MEMORY_DEVICE or len(s.area) < 21 or s.area[1] != len(s.area):
            continue
        size = s.area[0x0C] | s.area[0x0D] << 8
        if size == SIZE_UNKNOWN:
            state = "unknown"
        elif size == 0x7FFF and len(s.area) >= 0x20:
            state = "fitted" if int.from_bytes(s.area[0x1C:0x20], "little") & 0x7FFFFFFF else "empty"
        elif size & 0x8000:
            state = "fitted" if (size & 0x7FFF) >> 10 else "empty"
        else:
            state = "fitted" if size else "empty"
        out.append((s, state))
    return out, w.ended


# String fields of a memory device: the offset of each one's string number.
DEVICE_STRINGS = {"locator": 0x10, "bank": 0x11, "manufacturer": 0x17, "serial": 0x18, "part": 0x1A}


def _structure_bytes(area, strings):
    return bytes(area) + (b"\0".join(strings) + b"\0\0" if strings else b"\0\0")


def _device(table, index):
    return [d for d, _ in memory_devices(table)[0]][index]


def _with_fields(area, strings, size_mb=None, configured_mts=None, **texts):
    area, strings = bytearray(area), list(strings)
    if size_mb is not None:
        area[0x0C:0x0E] = size_mb.to_bytes(2, "little")
    if configured_mts is not None and len(area) >= 0x22:
        area[0x20:0x22] = configured_mts.to_bytes(2, "little")
    for name, value in texts.items():
        at = DEVICE_STRINGS[name]
        if area[at] == 0:
            strings.append(b"")
            area[at] = len(strings)
        strings[area[at] - 1] = value.encode()
    return area, strings


def _replace(table, changes):
    """The table with structures replaced: [(structure, new bytes)]."""
    out = bytearray(table)
    for s, new in sorted(changes, key=lambda c: c[0].at, reverse=True):
        out[s.at:s.end] = new
    return bytes(out)


def with_module(table, index, **fields):
    """The table with memory device `index` changed: size_mb (0 empties the
    slot), configured_mts, and any string of DEVICE_STRINGS by name."""
    d = _device(table, index)
    return _replace(table, [(d, _structure_bytes(*_with_fields(d.area, d.strings, **fields)))])


def with_module_moved(table, src, dst):
    """The module of device `src` taken to device `dst` (which keeps its
    own locator and bank), `src` left empty."""
    a, b = _device(table, src), _device(table, dst)
    place = {k: (b.strings[b.area[v] - 1].decode() if b.area[v] else "") for k, v in DEVICE_STRINGS.items()
             if k in ("locator", "bank")}
    moved = _with_fields(a.area, a.strings, **place)
    emptied = _with_fields(a.area, a.strings, size_mb=0)
    return _replace(table, [(b, _structure_bytes(*moved)), (a, _structure_bytes(*emptied))])


def without_device(table, index):
    """The table with memory device `index` gone, as a firmware that stops
    listing a slot."""
    return _replace(table, [(_device(table, index), b"")])


def with_devices_reordered(table, order):
    """The table with its memory devices listed in another order: the
    device at position k becomes the one that was at order[k]."""
    devices = [d for d, _ in memory_devices(table)[0]]
    return _replace(table, [(devices[k], table[devices[i].at:devices[i].end]) for k, i in enumerate(order)])


def with_uuid(table, uuid):
    """The table with its system UUID (16 bytes) replaced."""
    s = next(x for x in walk(table).structures if x.kind == 1)
    area = bytearray(s.area)
    area[0x08:0x18] = uuid
    return _replace(table, [(s, _structure_bytes(area, s.strings))])


def with_serial(table, kind, serial):
    """The table with the serial number (the string at 0x07) of its first
    structure of `kind` replaced: 1 the system's, 2 the baseboard's."""
    s = next(x for x in walk(table).structures if x.kind == kind)
    strings = list(s.strings)
    strings[s.area[0x07] - 1] = serial.encode()
    return _replace(table, [(s, _structure_bytes(s.area, strings))])


def dmidecode_decoding(dmidecode, table):
    """dmidecode's text of a raw table, read as `dmidecode --dump-bin` lays
    a dump out: an SMBIOS 3.0 entry point at 0 naming the table at 0x20."""
    entry = bytearray(b"_SM3_" + bytes(19))
    entry[6] = 0x18                                     # the entry point's length
    entry[7], entry[8], entry[10] = 3, 0, 1             # version 3.0, entry point revision 1
    entry[12:16] = len(table).to_bytes(4, "little")     # the table's maximum size
    entry[16:24] = (0x20).to_bytes(8, "little")         # and where it is
    entry[5] = (-sum(entry)) & 0xFF
    with tempfile.NamedTemporaryFile(suffix=".dump") as f:
        f.write(bytes(entry).ljust(0x20, b"\0") + table)
        f.flush()
        r = subprocess.run([dmidecode, "--from-dump", f.name], capture_output=True, timeout=60)
    return r.stdout + r.stderr


def dmidecode_devices(text):
    """The Memory Device blocks of dmidecode's decoding, as dicts of their lines."""
    out = []
    for block in re.split(r"\n(?=Handle 0x)", text):
        if not re.match(r"Handle 0x[0-9A-F]+, DMI type 17,", block):
            continue
        fields = {}
        for line in block.splitlines():
            m = re.match(r"\t([^\t:]+): (.*)$", line)
            if m:
                fields[m.group(1)] = m.group(2)
        out.append(fields)
    return out


def dmidecode_text(v):
    """A string as the library keeps it: dmidecode's "Not Specified" (no
    string) is empty, trailing blanks go, and the text is cut at 62 bytes."""
    if v is None or v == "Not Specified":
        return ""
    return v.rstrip(" ")[:62].rstrip(" ")


def parse_pairs(text):
    """[{KEY: value}] of `quorvel -P` lines, \\xHH escapes undone."""
    rows = []
    for line in text.splitlines():
        row = {}
        for m in re.finditer(r'([A-Z_]+)="([^"]*)"', line):
            raw = re.sub(rb"\\x([0-9a-f]{2})", lambda e: bytes([int(e.group(1), 16)]), m.group(2).encode())
            row[m.group(1)] = raw.decode("utf-8", errors="replace")
        rows.append(row)
    return rows


def edac_tree(root, controllers):
    """A fake /sys/devices/system/edac in `root`, laid out as the kernel's
    EDAC sysfs ABI lays it out: {"mc0": {"mc_name": "ghes_edac", "dimm0":
    {"dimm_label": ...}, ...}}. A value of None leaves the file out."""
    for mc, files in controllers.items():
        for name, value in files.items():
            if isinstance(value, dict):
                os.makedirs(os.path.join(root, "mc", mc, name), exist_ok=True)
                for attr, text in value.items():
                    if text is not None:
                        with open(os.path.join(root, "mc", mc, name, attr), "w") as f:
                            f.write(f"{text}\n")
            elif value is not None:
                os.makedirs(os.path.join(root, "mc", mc), exist_ok=True)
                with open(os.path.join(root, "mc", mc, name), "w") as f:
                    f.write(f"{value}\n")
    return root


def dimm(label, ce, ue=0, location=""):
    return {"dimm_label": label, "dimm_location": location, "dimm_ce_count": ce, "dimm_ue_count": ue,
            "size": 8192, "dimm_mem_type": "Unbuffered-DDR4", "dimm_edac_mode": "SECDED"}


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(?:,|$)')


def _unescape(value):
    return re.sub(r'\\(.)', lambda e: "\n" if e.group(1) == "n" else e.group(1), value)


def parse_metrics(text):
    """[(name, {label: value}, value)] of the samples of a text exposition,
    in their order; fails on a line that is no comment and no sample."""
    samples = []
    for line in text.split("\n"):
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        assert m, f"not a sample: {line!r}"
        labels = {}
        if m.group(2):
            pos = 0
            for lm in _LABEL.finditer(m.group(2)):
                assert lm.start() == pos, f"bad labels: {line!r}"
                pos = lm.end()
                labels[lm.group(1)] = _unescape(lm.group(2))
            assert pos == len(m.group(2)), f"bad labels: {line!r}"
        samples.append((m.group(1), labels, float(m.group(3))))
    return samples
