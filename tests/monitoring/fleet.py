# SPDX-License-Identifier: MIT
"""What the rule tests and the simulated fleet share: variants of a
firmware table, the command's metrics for a table, parsing them, and the
alerts the mixin must raise for a machine, computed from its own series.

The environment names the command (QUORVEL_CLI), tools/with-dmi-table
(QUORVEL_WITH_DMI_TABLE), the generated tables (QUORVEL_TABLES) and the
rendered rules (QUORVEL_RULES_DIR)."""

import http.server
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
import urllib.request
from typing import NamedTuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import smbios_testing  # noqa: E402

CLI = os.environ.get("QUORVEL_CLI", "")
WITH = os.environ.get("QUORVEL_WITH_DMI_TABLE", "")
TABLES = os.environ.get("QUORVEL_TABLES", "")
RULES_DIR = os.environ.get("QUORVEL_RULES_DIR", "")
SKIP = 77

TEXTFILE = "/var/lib/prometheus/node-exporter/quorvel.prom"
# vmalert evaluates less often than the scrape: its recorded series reach
# VictoriaMetrics by remote write, a second or so late, and a rule that
# keeps its own past value must find it.
VMALERT_EVALUATION = "5s"


Skip = unittest.SkipTest


def devices(table):
    """(offset, Length) of each memory device of a table."""
    return [(s.at, len(s.area)) for s, _ in smbios_testing.memory_devices(table)[0]]


def with_device(table, index, size_mb=None, configured_mts=None, part_char=None):
    """The table with memory device `index` changed: its size (0 empties
    the slot), its configured speed, or the last character of its part
    number (same length, so nothing else moves)."""
    b = bytearray(table)
    at, length = devices(table)[index]
    if size_mb is not None:
        struct.pack_into("<H", b, at + 0x0C, size_mb)
    if configured_mts is not None and length >= 0x22:
        struct.pack_into("<H", b, at + 0x20, configured_mts)
    if part_char is not None:
        number = b[at + 0x1A]
        s = at + length
        for _ in range(number - 1):
            s = b.index(b"\0", s) + 1
        e = b.index(b"\0", s)
        b[e - 1] = ord(part_char)
    return bytes(b)


def metrics(how, *extra):
    """The command's metrics under with-dmi-table `how` (a list), printed
    or, with `--write FILE` in `extra`, written. Exit 3 (the table not
    read) is an answer like 0."""
    r = subprocess.run([WITH, *how, CLI, "--prometheus", *extra], capture_output=True, timeout=60)
    if r.returncode == SKIP:
        raise Skip(r.stderr.decode(errors="replace").strip())
    if r.returncode not in (0, 3):
        raise AssertionError(f"quorvel --prometheus {' '.join(extra)}: exit {r.returncode}: {r.stderr!r}")
    return r.stdout.decode()


def table_metrics(table_bytes, scratch, name):
    path = os.path.join(scratch, name + ".dmi")
    with open(path, "wb") as f:
        f.write(table_bytes)
    return metrics([path])


def parse(text):
    """{(name, ((label, value), ...)): value} of a text exposition, without
    the labels whose value is empty: to Prometheus they are no labels."""
    return {(n, tuple((k, x) for k, x in ls.items() if x)): v for n, ls, v in smbios_testing.parse_metrics(text)}


# The labels this version added to what the one before wrote: the bank on
# every slot series, the kind on the info series.
NEW_LABELS = ("bank", "ecc", "type_detail", "rank", "technology", "asset_tag")


def as_older_version(text):
    """A metrics text as the version before wrote it: without the new
    labels, and without the accepted inventory it did not keep."""
    text = "".join(line for line in text.splitlines(keepends=True)
                   if not re.match(r"(# (HELP|TYPE) )?quorvel_memory_(accepted_|module_change)", line))
    return re.sub(r',(%s)="(?:[^"\\]|\\.)*"' % "|".join(NEW_LABELS), "", text)


def of(series, name):
    """{labels dict as a tuple: value} of one family."""
    return {ls: v for (n, ls), v in series.items() if n == name}


def mixin(code):
    """What jsonnet code over the mixin (which imports 'mixin.libsonnet')
    gives, decoded from JSON: the tests read the mixin, never a copy."""
    jsonnet = os.environ.get("QUORVEL_JSONNET") or tool("jsonnet", "jsonnet")
    r = subprocess.run([jsonnet, "-J", os.environ.get("QUORVEL_MIXIN_DIR", ""), "-e", code], capture_output=True,
                       text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return json.loads(r.stdout)


_config = None


def config():
    """The mixin's _config: its defaults."""
    global _config
    if _config is None:
        _config = mixin("(import 'mixin.libsonnet')._config")
    return _config


def humanize1024(v):
    for unit in ("", "ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi"):
        if abs(v) < 1024 or unit == "Zi":
            return f"{v:.4g}{unit}"
        v /= 1024


def humanize_duration(seconds):
    """As Prometheus' humanizeDuration writes whole seconds: from the
    largest unit that is not 0."""
    s = int(seconds)
    parts = [(s // 86400, "d"), (s // 3600 % 24, "h"), (s // 60 % 60, "m"), (s % 60, "s")]
    while len(parts) > 1 and parts[0][0] == 0:
        parts.pop(0)
    return " ".join(f"{v}{u}" for v, u in parts)


class Machine(NamedTuple):
    """What a machine showed: its series before and after a change (parsed,
    without the machine's labels), the file's name and its age after the
    change (None: the file is gone), and whether it served the file before."""
    name: str
    before: dict
    after: dict
    file: str = TEXTFILE
    age: object = 0
    served: bool = True
    every: int = 1  # minutes between the file's writes, where it is written


class Alert(NamedTuple):
    """One alert's expectations: its severity, the label sets it fires
    with on a machine, and the annotations it must render for one."""
    severity: str
    fires: object        # (Machine) -> [((label, value), ...)]
    annotations: object  # (Machine, {label: value}) -> {"summary": ..., "description": ...}


def _place(ls):
    return (ls["bank"] + " / " if ls.get("bank") else "") + ls.get("slot", "")


def _accepted_place(ls):
    return (ls["accepted_bank"] + " / " if ls.get("accepted_bank") else "") + ls.get("accepted_slot", "")


def _part(ls):
    return f" (part number {ls['accepted_part_number']})" if ls.get("accepted_part_number") else ""


def _changes(kind):
    return lambda m: [ls for ls in of(m.after, "quorvel_memory_module_change") if dict(ls)["change"] == kind]


def _value(m, family, ls):
    want = dict(ls)
    return [v for k, v in of(m.after, family).items() if dict(k) == want][0]


def _kernel_extra(m):
    sizes = sum(of(m.after, "quorvel_memory_module_size_bytes").values())
    total = list(of(m.after, "quorvel_memory_total_bytes").values())
    unused = list(of(m.after, "quorvel_memory_accepted_unused_bytes").values())
    if not sizes or not total or not unused:
        return None
    extra = (sizes - total[0]) - unused[0]
    return extra if extra > config()["kernelShareDrop"] * sizes else None


def _rise(m, family, ls, key):
    """The counter's rise since the change: the before state is the window's start."""
    then = [v for k, v in of(m.before, family).items() if key(k) == key(ls)]
    return _value(m, family, ls) - (max(then) if then else 0)


def _index(ls):
    return dict(ls)["index"]


def _held(m, ls):
    """What the rules remember the slot held, by its index: the most it
    held before where the machine kept no accepted inventory then, and the
    accepted size of a module the state said was missing."""
    sizes = [] if of(m.before, "quorvel_memory_accepted_timestamp_seconds") else [
        v for k, v in of(m.before, "quorvel_memory_module_size_bytes").items() if _index(k) == _index(ls)]
    missing = [v for k, v in of(m.before, "quorvel_memory_module_change").items()
               if dict(k).get("change") == "missing" and _index(k) == _index(ls)]
    return max(sizes + missing + [0])


def _stateful(m):
    return bool(of(m.after, "quorvel_memory_accepted_timestamp_seconds"))


def _by_operator(m):
    return any(v == 1 for v in of(m.after, "quorvel_memory_accepted_by_operator").values())


def _changed_at(m, ls):
    return any(_index(k) == _index(ls) for k in of(m.after, "quorvel_memory_module_change"))


def _truncated(m):
    return any(v == 1 for v in of(m.after, "quorvel_memory_report_truncated").values())


def _same(ls):
    return sorted(dict(ls).items())


def _renamed(ls):
    """The firmware's name for the accepted slot now, where it differs."""
    if ls.get("slot", "") != ls.get("accepted_slot", "") or ls.get("bank", "") != ls.get("accepted_bank", ""):
        return f" (the firmware now names it {_place(ls)})"
    return ""


def _reset_within_window(m, ls):
    """Whether the slot's own controller's counters were reset within the
    error window."""
    window = _seconds(config()["correctedErrorsWindow"])
    return any(v < window for k, v in of(m.after, "quorvel_memory_module_edac_seconds_since_reset").items()
               if _index(k) == _index(ls))


def _seconds(d):
    return int(d[:-1]) * {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}[d[-1]]


def _seen_rise(m, seen, ls, key):
    """Where the machine keeps the count across resets: the rise of that
    count over the window, or the count where it is younger than the
    window; the alert's value where it passes the limit, else None (and
    with nothing of the kind, the kernel's counters decide)."""
    now = [v for k, v in of(m.after, seen).items() if key(k) == key(ls)]
    if not now:
        return False
    then = [v for k, v in of(m.before, seen).items() if key(k) == key(ls)]
    rise = now[0] - max(then) if then else now[0]
    if rise > config()["correctedErrorsMax"]:
        return rise
    return None if then else False


def _errors_now(m, family, ls, key):
    """What an error alert's value is: the rise over the window, across
    resets where the machine counts them; or, from the kernel's counters,
    where the slot's controller was reset within it, the count since the
    reset."""
    seen = _seen_rise(m, family.replace("_errors_total", "_errors_seen_total"), ls, key)
    if seen is not False:
        return seen
    # A rise needs the count of the window's start.
    rise = _rise(m, family, ls, key) if any(key(k) == key(ls) for k in of(m.before, family)) else 0
    if rise > config()["correctedErrorsMax"]:
        return rise
    count = _value(m, family, ls)
    return count if count > config()["correctedErrorsMax"] and _reset_within_window(m, ls) else None


_CORRECTED = "quorvel_memory_module_corrected_errors_total"
_UNATTRIBUTED = "quorvel_memory_edac_unattributed_corrected_errors_total"


def _unattributed_now(m, ls):
    """Whether a controller's errors that name no slot pass the limit, as
    the slots' do: across resets where the machine counts them, else from
    the kernel's counters and the controller's own reset."""
    seen = _seen_rise(m, "quorvel_memory_edac_unattributed_corrected_errors_seen_total", ls, _same)
    if seen is not False:
        return seen is not None
    limit = config()["correctedErrorsMax"]
    return _rise(m, _UNATTRIBUTED, ls, _same) > limit or (
        _value(m, _UNATTRIBUTED, ls) > limit
        and of(m.after, "quorvel_memory_edac_seconds_since_reset").get(ls, float("inf"))
        < _seconds(config()["correctedErrorsWindow"]))


def _stale_after(m):
    return config()["staleAfterSeconds" if _stateful(m) else "staleAfterSecondsWithoutState"]


def _read_before(m):
    """An accepted inventory, or a table the rules saw read."""
    return any(v > 0 for v in of(m.after, "quorvel_memory_accepted_timestamp_seconds").values()) or \
        any(v == 1 for v in of(m.before, "quorvel_memory_table_read_success").values())


# Each alert's record: when it fires on a machine, and the description it
# renders there. The summary, which holds no template, is the mixin's own.
ALERTS = {
    "QuorvelMemoryModuleMissing": Alert(
        "warning", _changes("missing"),
        lambda m, ls: {
            "description": f"Slot {_accepted_place(ls)} (index {ls['accepted_index']}) of {m.name}{_renamed(ls)} no "
                           "longer holds the module accepted there: "
                           f"{humanize1024(_value(m, 'quorvel_memory_module_change', ls))}B{_part(ls)}. It was "
                           "removed, or failed at boot: check it and its slot; quorvel on the machine shows what the "
                           "slot holds now. If it stays out, accept that with "
                           f"quorvel --accept={ls['accepted_index']} on the machine."}),
    "QuorvelMemoryModuleMissingWithoutState": Alert(
        # Before an operator accepts the machine as it is: a state's first
        # run accepts what is fitted on its own.
        "warning", lambda m: [ls for ls, v in of(m.after, "quorvel_memory_module_size_bytes").items()
                              if v == 0 and _held(m, ls) and not (_stateful(m) and _by_operator(m))
                              and not _changed_at(m, ls) and not _truncated(m)],
        lambda m, ls: {
            "description": f"Slot {_place(ls)} (index {ls['index']}) of {m.name} reads empty, but held "
                           f"{humanize1024(_held(m, ls))}B while the machine was watched. The module was removed, "
                           "or failed at boot: check it and its slot. No accepted inventory of the machine says so "
                           "(it keeps none, or began to keep one, or went back to a version without one, after the "
                           "module went), so the alert ends when a module is back in the slot, or, where the "
                           "machine keeps an accepted inventory (quorvel --state, as the packaged timer does), when "
                           "an operator accepts the machine as it is with quorvel --accept there."}),
    "QuorvelMemoryModuleReplaced": Alert(
        "info", _changes("replaced"),
        lambda m, ls: {
            "description": f"Slot {_accepted_place(ls)} (index {ls['accepted_index']}) of {m.name}{_renamed(ls)} "
                           f"holds another module than the one accepted there{_part(ls)}: another maker, part or "
                           "serial number. Where the replacement was meant, accept it with "
                           f"quorvel --accept={ls['accepted_index']}."}),
    "QuorvelMemoryModuleMoved": Alert(
        "info", _changes("moved"),
        lambda m, ls: {
            "description": f"The module accepted in slot {_accepted_place(ls)} (index {ls['accepted_index']}) of "
                           f"{m.name}{_part(ls)} now sits in slot {_place(ls)} (index {ls['index']}). Where the "
                           f"move was meant, accept it with quorvel --accept={ls['index']}."}),
    "QuorvelMemoryModuleSlowed": Alert(
        "warning", _changes("slowed"),
        lambda m, ls: {
            "description": f"The module accepted in slot {_accepted_place(ls)} (index {ls['accepted_index']}) of "
                           f"{m.name}{_renamed(ls)}{_part(ls)} runs below the {ls.get('accepted_speed_mts', '')} "
                           "MT/s it ran at when accepted: a firmware setting, a module added that runs slower, or "
                           f"training that failed. Where it is meant, accept it with "
                           f"quorvel --accept={ls['accepted_index']}."}),
    "QuorvelMemoryModulesUnseen": Alert(
        "warning",
        lambda m: [() for v in of(m.after, "quorvel_memory_accepted_modules_unseen").values() if v > 0],
        lambda m, ls: {
            "description": f"{int(list(of(m.after, 'quorvel_memory_accepted_modules_unseen').values())[0])} of "
                           f"the modules accepted on {m.name} are neither seen nor missing: the firmware table now "
                           "ends in damage before their slots, or gives their size as unknown, so fewer modules "
                           "are counted than were accepted. Run quorvel on the machine; accept the count with "
                           "quorvel --accept."}),
    "QuorvelMemoryTableUnreadable": Alert(
        "warning",
        lambda m: [ls for ls in of(m.after, "quorvel_memory_table_read_error_info") if _read_before(m)],
        lambda m, ls: {
            "description": f"quorvel cannot read the firmware table of {m.name} any more: {ls['reason']}. Its memory "
                           "modules are not watched until it can (quorvel-textfile.service runs as root); the "
                           "differences from its accepted inventory stand meanwhile."}),
    "QuorvelMemoryMetricsStale": Alert(
        "warning",
        lambda m: [(("file", m.file),)] if m.age is not None and m.age > _stale_after(m) else [],
        lambda m, ls: {
            "description": f"{m.file} on {m.name} was last written {humanize_duration(m.age)} ago. See systemctl "
                           "status quorvel-textfile.timer and journalctl -u quorvel-textfile.service on the "
                           "machine."}),
    "QuorvelMemoryMetricsGone": Alert(
        "warning", lambda m: [()] if m.age is None and m.served else [],
        lambda m, ls: {
            "description": f"The node exporter of {m.name} is up but no longer serves {config()['textfileName']}, "
                           "which it served before: the file was deleted, or quorvel-tools removed. Reinstall "
                           "quorvel-tools, or run systemctl start quorvel-textfile.service on the machine."}),
    "QuorvelMemoryKernelShareFell": Alert(
        "warning", lambda m: [()] if _kernel_extra(m) is not None else [],
        lambda m, ls: {
            "description": f"The kernel of {m.name} leaves {humanize1024(_kernel_extra(m))}B more of the memory its "
                           "modules hold uncounted than when the machine was accepted: memory the firmware now "
                           "reserves, a mem= limit, a module that failed at boot, or a firmware table that lists a "
                           "module twice. Compare quorvel with free -b on the machine; accept with quorvel --accept."}),
    "QuorvelMemoryCorrectedErrorsRising": Alert(
        "warning",
        lambda m: [ls for ls in of(m.after, "quorvel_memory_module_corrected_errors_total")
                   if _errors_now(m, "quorvel_memory_module_corrected_errors_total", ls, _index) is not None],
        lambda m, ls: {
            "description": f"The module in slot {_place(ls)} (index {ls['index']}) of {m.name} had "
                           f"{_errors_now(m, _CORRECTED, tuple(ls.items()), _index):.0f} corrected errors within "
                           f"the last {config()['correctedErrorsWindow']}, more than {config()['correctedErrorsMax']} "
                           f"(joined to the slot by {ls['match']}; counted across reboots where the machine keeps "
                           "its accepted inventory, else only since its counters' last reset). Plan its replacement: "
                           "quorvel -o +SERIAL,ERRORS on the machine shows its part and serial number."}),
    "QuorvelMemoryUncorrectedErrors": Alert(
        "critical",
        lambda m: [ls for ls, v in of(m.after, "quorvel_memory_module_uncorrected_errors_total").items() if v > 0],
        lambda m, ls: {
            "description": f"The module in slot {_place(ls)} (index {ls['index']}) of {m.name} has had "
                           f"{_value(m, 'quorvel_memory_module_uncorrected_errors_total', ls):.0f} uncorrected "
                           f"errors since the counters were reset (joined to the slot by {ls['match']}). Replace it; "
                           "the counters reset at the next boot."}),
    "QuorvelMemoryErrorsUnattributed": Alert(
        "warning",
        lambda m: [ls for ls in of(m.after, "quorvel_memory_edac_unattributed_corrected_errors_total")
                   if _unattributed_now(m, ls)
                   or of(m.after, "quorvel_memory_edac_unattributed_uncorrected_errors_total").get(ls, 0) > 0],
        lambda m, ls: {
            "description": f"Memory controller {ls['controller']} ({ls['driver']}) of {m.name} counts errors that "
                           "quorvel cannot join to a slot. Label its DIMMs with the slots they sit in, as quorvel's "
                           "SLOT column names them (bank and name where names repeat; the kernel keeps 31 bytes): "
                           "as root, echo \"P0 CHANNEL A DIMM 0\" > /sys/devices/system/edac/mc/mc0/dimm0/dimm_label, "
                           "or a labels file loaded by rasdaemon's ras-mc-ctl --register-labels. quorvel --errors "
                           "shows each count and its evidence."}),
    "QuorvelMemoryModuleFailurePredicted": Alert(
        "critical",
        lambda m: [ls for ls, v in of(m.after, "quorvel_memory_module_failure_score_peak").items()
                   if v >= config()["failureScoreThreshold"]],
        lambda m, ls: {
            "description": f"The module in slot {_place(ls)} (index {ls['index']}) of {m.name} is predicted to "
                           "fail: the places of its errors scored "
                           f"{_value(m, 'quorvel_memory_module_failure_score_peak', ls):.0f} "
                           f"points (at least {config()['failureScoreThreshold']}), as a {ls['mode']} fault. "
                           "Order a replacement"
                           + (f" from {ls['manufacturer']}" if ls.get("manufacturer") else "")
                           + (f", part {ls['part_number']}" if ls.get("part_number") else "")
                           + (f", for serial {ls['serial']}" if ls.get("serial") else "")
                           + ", and replace the module soon; quorvel -o +SERIAL on the machine gives its serial, and "
                           "quorvel --errors the evidence (its events, how they were joined, the figures behind the "
                           "score). The alert ends when another module is in the slot."}),
    "QuorvelMemoryFaultWidening": Alert(
        "warning",
        lambda m: [ls for ls, v in of(m.after, "quorvel_memory_module_fault_widened_timestamp_seconds").items()
                   if v > 0],
        lambda m, ls: {
            "description": f"The errors of the module in slot {_place(ls)} (index {ls['index']}) of {m.name} spread "
                           f"from a {ls['from']} fault to a {ls['to']} fault at "
                           f"{_utc(_value(m, 'quorvel_memory_module_fault_widened_timestamp_seconds', ls))}: a fault "
                           "that grows goes on to fail more often than one that stays. quorvel --errors on the "
                           "machine shows its events and figures. Plan its replacement; the alert ends when another "
                           "module is in the slot."}),
    "QuorvelMemoryErrorsUnlocated": Alert(
        "info",
        lambda m: sorted({_without(ls, "match") for ls, v in of(m.after, _CORRECTED).items()
                          if v > 0 and not _located(m, ls)}),
        lambda m, ls: {
            "description": f"The kernel counts {_unlocated_count(m, ls):.0f} corrected errors for the module in slot "
                           f"{_place(ls)} (index {ls['index']}) of {m.name}, but no error event says where in it "
                           "they were, so quorvel cannot tell a harmless single cell from a fault that is "
                           "spreading. Install rasdaemon (apt-get install rasdaemon), which keeps each event with "
                           "its place, or see why quorvel's own trace instance is not there (systemctl status "
                           "quorvel-tracing.service); where the events still carry no row or column, the driver or "
                           "the firmware does not decode the address: on Intel, load skx_edac or i10nm_edac and "
                           "enable the firmware's address translation (ADXL); on AMD, the drivers give no row or "
                           "column."}),
}


def _utc(t):
    """As humanizeTimestamp writes a Unix time: Go's time.Time in UTC."""
    return time.strftime("%Y-%m-%d %H:%M:%S +0000 UTC", time.gmtime(t))


def _without(ls, *names):
    return tuple((k, v) for k, v in (ls.items() if isinstance(ls, dict) else ls) if k not in names)


def _slot_key(ls):
    d = dict(ls)
    return d.get("index"), d.get("slot"), d.get("bank")


def _located(m, ls):
    return any(v > 0 and _slot_key(k) == _slot_key(ls)
               for k, v in of(m.after, "quorvel_memory_module_located_error_events_total").items())


def _unlocated_count(m, ls):
    return max(v for k, v in of(m.after, _CORRECTED).items() if dict(_without(k, "match")) == dict(_without(ls)))


_rendered = None


def rendered_alerts():
    """{alert: rule} of the mixin's alerts, rendered with its defaults."""
    global _rendered
    if _rendered is None:
        _rendered = {a["alert"]: a for g in mixin("(import 'mixin.libsonnet').prometheusAlerts")["groups"]
                     for a in g["rules"]}
    return _rendered


def expected_alerts(m):
    """{(alertname, ((label, value), ...))} that must fire on machine `m`,
    long after its change."""
    return {(name, tuple(ls)) for name, a in ALERTS.items() for ls in a.fires(m)}


def expected_annotations(name, m, labels):
    """The annotations the alert must render on machine `m`: its summary,
    its description, and where the runbook is."""
    out = dict(ALERTS[name].annotations(m, dict(labels)), summary=rendered_alerts()[name]["annotations"]["summary"])
    if config()["runbookUrlPattern"]:
        out["runbook_url"] = config()["runbookUrlPattern"].replace("%s", name.lower())
    else:
        out["description"] += (f" Runbook: {config()['installedRunbook']} on the Prometheus host (beside these rules), "
                               f"section {name}.")
    if config()["grafanaUrl"]:
        grafana = config()["grafanaUrl"].rstrip("/")
        out["dashboard_url"] = f"{grafana}/d/quorvel-machine/quorvel-machine?var-instance={m.name}"
    return out


# A simulated fleet: a node exporter per machine, each with a textfile
# folder of its own, and one Prometheus scraping them all, every process on
# 127.0.0.1 with a free port, bounded in time and stopped by stop().


tool = smbios_testing.tool


_taken = set()


def free_port():
    """A port free on 127.0.0.1 now, and not handed out before: the kernel
    may give a just-closed port again."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _taken:
            _taken.add(port)
            return port


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def render_mixin(out_dir, overrides="", every_for=None):
    """The mixin rendered with `overrides` of its _config (a jsonnet object
    body), and every alert's "for" set to `every_for` where given, into
    out_dir's prometheus_alerts.yaml and prometheus_rules.yaml."""
    jsonnet = os.environ.get("QUORVEL_JSONNET") or tool("jsonnet", "jsonnet")
    mixin_dir = os.environ.get("QUORVEL_MIXIN_DIR", "")
    durations = "" if every_for is None else \
        f"+ {{ _config+:: {{ [k]: '{every_for}' for k in std.objectFields(m._config) if std.endsWith(k, 'For') }} }}"
    for kind, field in (("alerts", "prometheusAlerts"), ("rules", "prometheusRules")):
        code = f"local m = import 'mixin.libsonnet'; " \
               f"std.manifestYamlDoc((m {durations} + {{ _config+:: {{ {overrides} }} }}).{field})"
        r = subprocess.run([jsonnet, "-S", "-J", mixin_dir, "-e", code], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        with open(os.path.join(out_dir, f"prometheus_{kind}.yaml"), "w") as f:
            f.write(r.stdout)


class _Notifier(http.server.BaseHTTPRequestHandler):
    """An Alertmanager that takes every notification and keeps none:
    vmalert will not run without one."""

    def do_POST(self):  # noqa: N802 (the handler's name is the library's)
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


class Fleet:
    """The machines' node exporters and one rule engine: Prometheus, or
    VictoriaMetrics scraping them with vmalert evaluating the same rule
    files."""

    def __init__(self, scratch, machines, rules_dir, engine="prometheus"):
        self.scratch, self.names, self.rules_dir, self.engine = scratch, list(machines), rules_dir, engine
        self.exporter = tool("prometheus-node-exporter", "prometheus-node-exporter")
        if engine == "prometheus":
            self.prometheus_bin = tool("prometheus", "prometheus")
        else:
            self.vm_bin = tool("victoria-metrics", "victoria-metrics")
            self.vmalert_bin = tool("vmalert", "victoria-metrics")
        self.procs, self.logs, self.notifier = [], [], None
        self.port, self.dir = {}, {}
        for name in self.names:
            d = os.path.join(scratch, "textfile", name)
            os.makedirs(d)
            os.chmod(d, 0o755)
            self.dir[name] = d

    def file(self, name):
        return os.path.join(self.dir[name], "quorvel.prom")

    def state(self, name):
        os.makedirs(os.path.join(self.scratch, "state"), exist_ok=True)
        return os.path.join(self.scratch, "state", name)

    def write(self, name, how, older=False, extra=()):
        """The command writes the machine's file, as its timer would, with
        the machine's state (and the options of `extra`); as the version
        before would have written it, where `older`."""
        metrics(how, "--write", self.file(name), *([] if older else ["--state", self.state(name), *extra]))
        if older:
            with open(self.file(name)) as f:
                text = as_older_version(f.read())
            with open(self.file(name), "w") as f:
                f.write(text)

    def series(self, name):
        if not os.path.exists(self.file(name)):
            return {}
        with open(self.file(name)) as f:
            return parse(f.read())

    def accept(self, name, how):
        """quorvel --accept on the machine, then its file written anew."""
        r = subprocess.run([WITH, *how, CLI, "--accept", "--state", self.state(name)], capture_output=True,
                           timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"quorvel --accept: exit {r.returncode}: {r.stderr!r}")
        self.write(name, how)

    def _start(self, argv, log):
        out = open(os.path.join(self.scratch, log), "w")
        self.logs.append(out)
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def start(self, scrape_interval="1s", deadline_s=120):
        for name in self.names:
            self.port[name] = free_port()
            self._start([self.exporter, f"--web.listen-address=127.0.0.1:{self.port[name]}",
                         "--collector.disable-defaults", "--collector.textfile",
                         f"--collector.textfile.directory={self.dir[name]}"], f"exporter-{name}.log")
        self.instance = {f"127.0.0.1:{self.port[n]}": n for n in self.names}
        rule_files = [os.path.join(self.rules_dir, "prometheus_alerts.yaml"),
                      os.path.join(self.rules_dir, "prometheus_rules.yaml")]
        scrape = [{"job_name": "node", "static_configs": [{"targets": sorted(self.instance)}]}]
        config = {"global": {"scrape_interval": scrape_interval, "scrape_timeout": scrape_interval,
                             "evaluation_interval": scrape_interval}, "scrape_configs": scrape}
        path = os.path.join(self.scratch, "scrape.yml")
        self.web = f"http://127.0.0.1:{free_port()}"
        if self.engine == "prometheus":
            with open(path, "w") as f:
                json.dump(dict(config, rule_files=rule_files), f)  # JSON is YAML
            self._start([self.prometheus_bin, f"--config.file={path}",
                         f"--storage.tsdb.path={os.path.join(self.scratch, 'tsdb')}",
                         f"--web.listen-address={self.web[len('http://'):]}"], "prometheus.log")
            self.rules_api = self.web
        else:
            with open(path, "w") as f:
                config["global"].pop("evaluation_interval")
                json.dump(config, f)
            self._start([self.vm_bin, f"-httpListenAddr={self.web[len('http://'):]}",
                         f"-storageDataPath={os.path.join(self.scratch, 'vm')}",
                         "-retentionPeriod=1d", f"-promscrape.config={path}",
                         # Rules see a sample at once, as under Prometheus.
                         "-search.latencyOffset=0s", "-search.disableCache"], "victoria-metrics.log")
            self.notifier = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Notifier)
            threading.Thread(target=self.notifier.serve_forever, daemon=True).start()
            self.rules_api = f"http://127.0.0.1:{free_port()}"
            self._start([self.vmalert_bin, *[f"-rule={r}" for r in rule_files], f"-datasource.url={self.web}",
                         f"-remoteWrite.url={self.web}", "-remoteWrite.flushInterval=500ms",
                         f"-notifier.url=http://127.0.0.1:{self.notifier.server_address[1]}",
                         f"-evaluationInterval={VMALERT_EVALUATION}",
                         f"-httpListenAddr={self.rules_api[len('http://'):]}"], "vmalert.log")
        end = time.monotonic() + deadline_s
        while True:
            try:
                if self.query("count(up == 1)") == [len(self.names)] and \
                        self.query("count(quorvel_memory_table_read_success)") == [len(self.names)] and \
                        get(f"{self.rules_api}/api/v1/alerts"):
                    return
            except OSError:
                pass
            if any(p.poll() is not None for p in self.procs) or time.monotonic() > end:
                raise AssertionError("the fleet did not come up: " +
                                     "".join(self.log(n)[-1500:] for n in ("prometheus.log", "victoria-metrics.log",
                                                                           "vmalert.log")))
            time.sleep(0.25)

    def log(self, name):
        path = os.path.join(self.scratch, name)
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def query(self, q):
        data = json.loads(get(f"{self.web}/api/v1/query?" + urllib.parse.urlencode({"query": q})))
        return [float(r["value"][1]) for r in data["data"]["result"]]

    def query_series(self, q, values=False):
        """The labels of each series an instant query returns, or with
        `values` (labels, value) pairs."""
        data = json.loads(get(f"{self.web}/api/v1/query?" + urllib.parse.urlencode({"query": q})))
        if data.get("status") != "success":
            raise AssertionError(f"{q}: {data}")
        return [(r["metric"], float(r["value"][1])) if values else r["metric"] for r in data["data"]["result"]]

    def firing(self):
        """{(alertname, machine, ((label, value), ...))} of the firing
        alerts, and {that: annotations}."""
        out, notes = set(), {}
        for a in json.loads(get(f"{self.rules_api}/api/v1/alerts"))["data"]["alerts"] or []:
            if a["state"] != "firing":
                continue
            ls = dict(a["labels"])
            machine = self.instance.get(ls.pop("instance", ""), "?")
            # vmalert names the group too.
            for k in ("alertname", "job", "severity", "alertgroup"):
                ls.pop(k, None)
            key = (a["labels"]["alertname"], machine, tuple(sorted(ls.items())))
            out.add(key)
            notes[key] = (a["labels"].get("severity"), a.get("annotations", {}))
        self.notes = notes
        return out

    def stop(self):
        if self.notifier is not None:
            self.notifier.shutdown()
            self.notifier.server_close()
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for f in self.logs:
            f.close()
