# SPDX-License-Identifier: MIT
"""quorvel from Python: what memory this Linux machine has.

    >>> import quorvel
    >>> r = quorvel.report()
    >>> r["total_mb"], len(r["slots"]), r.error
    (31944, 4, None)

The library is found, in this order: the path given to load(); the module's
setting ``quorvel.library_path``; the environment variable QUORVEL_LIBRARY;
the system's search for "quorvel"; and last the SONAME "libquorvel.so.1"
(so LD_LIBRARY_PATH works as usual). A path given by any of the first three
is the only one tried: a fresh build named there is never swapped for an
installed library behind your back.

The library is not thread-safe; this module serialises its calls with a lock,
so it may be used from several Python threads, and a child forked while
another thread was inside a call gets a lock of its own. Reading the memory slots
needs root: for other users report() gives an empty slot list and says why
in ``error`` (the library's text) and ``reason`` (what to tell a person:
``REASON_NO_TABLE`` where the machine has no table at all).
"""

import ctypes
import ctypes.util
import json
import os
import threading
import warnings
from typing import Any, Dict, List, Literal, Optional, TypedDict, overload

__all__ = ["Report", "ReportData", "Slot", "load", "report", "slot_count", "total_mb", "version", "last_error",
           "library_path", "reason_for", "SONAME", "ENV_LIBRARY", "DMI_TABLE_PATH", "ERR_CANNOT_OPEN",
           "REASON_NO_TABLE"]

SONAME = "libquorvel.so.1"

#: The environment variable that names the library to load, for instance a
#: fresh build: QUORVEL_LIBRARY=build/dev/src/libquorvel.so.1
ENV_LIBRARY = "QUORVEL_LIBRARY"

#: Where the kernel exposes the firmware table, and the library's text for
#: a table it cannot open (the public header's QUORVEL_DMI_TABLE_PATH and
#: QUORVEL_ERR_CANNOT_OPEN).
DMI_TABLE_PATH = "/sys/firmware/dmi/tables/DMI"
ERR_CANNOT_OPEN = "cannot open DMI table (need root)"

#: The reason where the machine has no table at all, as the quorvel command
#: gives it (QUORVEL_REASON_NO_TABLE).
REASON_NO_TABLE = "no SMBIOS table"

#: Path of the shared library to load; None lets load() search for it.
library_path: Optional[str] = None

_FUNCTIONS = (("quorvel_version", ctypes.c_char_p),
              ("quorvel_last_error", ctypes.c_char_p),
              ("quorvel_total_mb", ctypes.c_int),
              ("quorvel_slot_count", ctypes.c_int),
              ("quorvel_get_json", ctypes.c_char_p))

_lock = threading.RLock()


def _new_lock_in_child() -> None:
    # A thread that held the lock at fork() does not exist in the child, so
    # the inherited lock would never be released.
    global _lock
    _lock = threading.RLock()


os.register_at_fork(after_in_child=_new_lock_in_child)
_loaded: Dict[str, ctypes.CDLL] = {}  # every library loaded, by the name it was loaded by
_current: Optional[ctypes.CDLL] = None  # the one the calls use
_failed_setting: Optional[str] = None  # a library_path that did not load, not tried again


class _SlotEntry(TypedDict):
    slot: str
    size_mb: int


class Slot(_SlotEntry, total=False):
    """One entry of the slot list. An empty slot, or one whose size the
    firmware does not give, has only ``slot`` and ``size_mb`` (0); a fitted
    module has every key."""

    type: str
    speed_mts: int
    configured_speed_mts: int
    manufacturer: str
    part_number: str
    serial: str
    voltage_mv: int
    form_factor: str


class ReportData(TypedDict):
    """The report line's object."""

    total_mb: int
    slots: List[Slot]


class Report(Dict[str, Any]):
    """The report as the library gives it: {"total_mb": ..., "slots": [...]},
    with its keys typed as ReportData has them.

    ``error`` is None when the firmware table was read, and otherwise the
    library's reason, for instance "cannot open DMI table (need root)"; the
    slot list is then empty. ``reason`` is the same for a person: None, or
    the reason the quorvel command gives, "no SMBIOS table" where the
    machine has no table at all (a virtual machine, a container) and the
    library's text otherwise."""

    def __init__(self, data: ReportData, error: str) -> None:
        super().__init__(data)
        self.error: Optional[str] = error or None
        # Looked up now, beside the failure it explains.
        self.reason: Optional[str] = reason_for(error) if error else None

    # A TypedDict cannot carry ``error``; these give item access its types.
    @overload  # type: ignore[override]
    def __getitem__(self, key: Literal["total_mb"]) -> int: ...

    @overload
    def __getitem__(self, key: Literal["slots"]) -> List[Slot]: ...

    def __getitem__(self, key: str) -> Any:
        return super().__getitem__(key)


def reason_for(error: str, table_exists: Optional[bool] = None) -> str:
    """The reason to give a person for the library's `error`: the library
    says root for every failed open, so where the table's file does not
    exist at all this gives REASON_NO_TABLE. `table_exists` is looked up
    when not given."""
    if error != ERR_CANNOT_OPEN:
        return error
    if table_exists is None:
        table_exists = os.path.lexists(DMI_TABLE_PATH)
    return error if table_exists else REASON_NO_TABLE


def _open(name: str) -> ctypes.CDLL:
    """The library at `name`, loaded once; OSError naming it when it does
    not load or lacks one of the five functions."""
    lib = _loaded.get(name)
    if lib is not None:
        return lib
    try:
        lib = ctypes.CDLL(name)
    except OSError as e:
        # ctypes' text starts with the name already.
        raise OSError(str(e)) from None
    for fn, restype in _FUNCTIONS:
        try:
            f = getattr(lib, fn)
        except AttributeError:
            raise OSError(f"{name}: not libquorvel: it lacks {fn}()") from None
        f.argtypes = []
        f.restype = restype
    _loaded[name] = lib
    return lib


def _explicit() -> Optional[str]:
    return library_path or os.environ.get(ENV_LIBRARY) or None


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library and makes it the one the calls use; returns its
    ctypes handle. Each library is loaded once. Raises OSError, naming what
    was tried, when none loads; the library in use, if any, stays in use."""
    global _current
    with _lock:
        chosen = path or _explicit()
        if chosen is not None:
            candidates = [chosen]
        else:
            found = ctypes.util.find_library("quorvel")
            candidates = [c for c in (found, SONAME) if c]
        errors: List[str] = []
        for c in dict.fromkeys(candidates):
            try:
                _current = _open(c)
                return _current
            except OSError as e:
                errors.append(str(e))
        raise OSError("cannot load libquorvel (tried " + ", ".join(dict.fromkeys(candidates)) + "): " +
                      "; ".join(errors) + ". Install it (Debian: libquorvel1), or name it in " +
                      f"quorvel.library_path or {ENV_LIBRARY}.")


def _lib() -> ctypes.CDLL:
    """The library the calls use: the one library_path names, once it is set
    and loads; else the one already in use; else the first load() finds."""
    global _failed_setting
    setting = library_path
    if setting is not None and setting != _failed_setting and _loaded.get(setting) is not _current:
        try:
            return load(setting)
        except OSError as e:
            if _current is None:
                raise
            _failed_setting = setting
            warnings.warn(f"{e}; still using the library loaded before", RuntimeWarning, stacklevel=3)
    return _current if _current is not None else load()


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8") if raw is not None else ""


def version() -> str:
    """The version of the library's interface, "1.0.0": the release
    (the package's version) leaves it where the five functions stay."""
    with _lock:
        return _text(_lib().quorvel_version())


def last_error() -> str:
    """Why the firmware table last failed to load, or ""."""
    with _lock:
        return _text(_lib().quorvel_last_error())


def total_mb() -> int:
    """Usable RAM as the kernel counts it, in MiB; -1 if it cannot be asked."""
    with _lock:
        return int(_lib().quorvel_total_mb())


def slot_count() -> int:
    """The number of fitted memory modules; -1 when the firmware table
    cannot be read (last_error() says why)."""
    with _lock:
        return int(_lib().quorvel_slot_count())


def report() -> Report:
    """The whole report as a Report (a dict), with the reason in ``error``
    when the firmware table could not be read."""
    with _lock:
        lib = _lib()
        text: bytes = lib.quorvel_get_json()
        # Cleared by the report itself: any text now is this report's reason.
        error = _text(lib.quorvel_last_error())
        data: ReportData = json.loads(text.decode("utf-8"))
        return Report(data, error)
