# SPDX-License-Identifier: MIT
"""rasdaemon's sqlite database as its writer makes it: the tables and
columns of ras-record.c in Debian 12's rasdaemon (0.6.8) and in the current
release (0.8.x), and rows of mc_event as ras_store_mc_event() binds them.

Each table is made as rasdaemon makes it, "CREATE TABLE IF NOT EXISTS name
(col type, ...)", and each event is one autocommit INSERT (rasdaemon keeps
sqlite's default rollback journal and sets no busy timeout)."""

import sqlite3
import time

MC_EVENT = ("id INTEGER PRIMARY KEY", "timestamp TEXT", "err_count INTEGER", "err_type TEXT", "err_msg TEXT",
            "label TEXT", "mc INTEGER", "top_layer INTEGER", "middle_layer INTEGER", "lower_layer INTEGER",
            "address INTEGER", "grain INTEGER", "syndrome INTEGER", "driver_detail TEXT")

_COMMON = {
    "mc_event": MC_EVENT,
    "aer_event": ("id INTEGER PRIMARY KEY", "timestamp TEXT", "dev_name TEXT", "err_type TEXT", "err_msg TEXT"),
    "extlog_event": ("id INTEGER PRIMARY KEY", "timestamp TEXT", "etype INTEGER", "error_count INTEGER",
                     "severity INTEGER", "address INTEGER", "fru_id BLOB", "fru_text TEXT", "cper_data BLOB"),
    "devlink_event": ("id INTEGER PRIMARY KEY", "timestamp TEXT", "bus_name TEXT", "dev_name TEXT",
                      "driver_name TEXT", "reporter_name TEXT", "msg TEXT"),
    "disk_errors": ("id INTEGER PRIMARY KEY", "timestamp TEXT", "dev TEXT", "sector INTEGER", "nr_sector INTEGER",
                    "error TEXT", "rwbs TEXT", "cmd TEXT"),
    "memory_failure_event": ("id INTEGER PRIMARY KEY", "timestamp TEXT", "pfn TEXT", "page_type TEXT",
                             "action_result TEXT"),
}
_MCE_0_6 = ("id INTEGER PRIMARY KEY", "timestamp TEXT", "mcgcap INTEGER", "mcgstatus INTEGER", "status INTEGER",
            "addr INTEGER", "misc INTEGER", "ip INTEGER", "tsc INTEGER", "walltime INTEGER", "cpu INTEGER",
            "cpuid INTEGER", "apicid INTEGER", "socketid INTEGER", "cs INTEGER", "bank INTEGER", "cpuvendor INTEGER",
            "bank_name TEXT", "error_msg TEXT", "mcgstatus_msg TEXT", "mcistatus_msg TEXT", "mcastatus_msg TEXT",
            "user_action TEXT", "mc_location TEXT")
_MCE_0_8 = _MCE_0_6[:10] + ("ppin INTEGER",) + _MCE_0_6[10:17] + ("microcode INTEGER",) + _MCE_0_6[17:]
_ARM_0_6 = ("id INTEGER PRIMARY KEY", "timestamp TEXT", "error_count INTEGER", "affinity INTEGER", "mpidr INTEGER",
            "running_state INTEGER", "psci_state INTEGER", "err_info BLOB", "context_info BLOB", "vendor_info BLOB")
_ARM_0_8 = _ARM_0_6 + ("error_type TEXT", "error_flags TEXT", "error_info INTEGER", "virt_fault_addr INTEGER",
                       "phy_fault_addr INTEGER")

# The tables each release makes (its CXL tables, which ras-mc-ctl's
# summary does not read, are left out).
SCHEMAS = {
    "debian12": {**_COMMON, "mce_record": _MCE_0_6, "arm_event": _ARM_0_6},
    "current": {**_COMMON, "mce_record": _MCE_0_8, "arm_event": _ARM_0_8,
                "signal_event": ("id INTEGER PRIMARY KEY", "timestamp TEXT", "sig INTEGER", "errorno INTEGER",
                                 "code INTEGER", "comm TEXT", "pid INTEGER", "grp INTEGER", "res INTEGER")},
}

INSERT = "INSERT INTO mc_event VALUES(NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"


def create(path, schema="debian12", timeout=5.0):
    """A new database at path with the schema's tables; autocommit, as
    rasdaemon writes (isolation_level None: each INSERT its own transaction)."""
    db = sqlite3.connect(path, timeout=timeout, isolation_level=None)
    for name, cols in SCHEMAS[schema].items():
        db.execute(f"CREATE TABLE IF NOT EXISTS {name} ({', '.join(cols)})")
    return db


def timestamp(t, offset_s=0):
    """rasdaemon's "%Y-%m-%d %H:%M:%S %z" of localtime, for a zone `offset_s` east of UTC."""
    sign = "+" if offset_s >= 0 else "-"
    a = abs(offset_s)
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t + offset_s)) + f" {sign}{a // 3600:02d}{a % 3600 // 60:02d}"


def skx_detail(rank, bank_group, bank, row, column, socket=0, imc=0):
    """skx_common.c's driver detail from Linux 6.1 on."""
    return (f"err_code:0x0000:0x009f ProcessorSocketId:0x{socket:x} MemoryControllerId:0x{imc:x} "
            f"PhysicalRankId:0x{rank:x} Row:0x{row:x} Column:0x{column:x} Bank:0x{bank:x} BankGroup:0x{bank_group:x}")


def cper_detail(rank, bank, row, column, device):
    """cper.c's memory error location, as ghes_edac writes it where the firmware marks each field valid."""
    return (f"node: 0 card: 0 module: 0 rank: {rank} bank: {bank} device: {device} "
            f"row: {row} column: {column} ")


def row_values(t, count, label, detail, address, offset_s=0, err_type="Corrected", mc=0, layers=(0, 0, -1)):
    """One mc_event row's values, in ras_store_mc_event()'s order."""
    return (timestamp(t, offset_s), count, err_type, "memory read error", label, mc, layers[0], layers[1], layers[2],
            address, 6, 0, detail)
