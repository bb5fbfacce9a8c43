"""quorvel from Python: what memory this Linux machine has.

    >>> import quorvel
    >>> r = quorvel.report()
    >>> r["total_mb"], len(r["slots"]), r.error
    (31944, 4, None)

The library is found, in this order: the path given to load(), the module's
setting ``quorvel.library_path``, the system's search for "quorvel", and last
the SONAME "libquorvel.so.1" (so LD_LIBRARY_PATH works as usual).

The library is not thread-safe; this module serialises its calls with a lock,
so it may be used from several Python threads. Reading the memory slots
needs root: for other users report() gives an empty slot list and says why
in ``error``.
"""

import ctypes
import ctypes.util
import json
import threading

__all__ = ["Report", "load", "report", "slot_count", "total_mb", "version", "last_error",
           "library_path", "SONAME"]

SONAME = "libquorvel.so.1"

#: Path of the shared library to load; None lets load() search for it.
library_path = None

_lib = None
_lock = threading.RLock()


class Report(dict):
    """The report as the library gives it: {"total_mb": ..., "slots": [...]}.

    ``error`` is None when the firmware table was read, and otherwise the
    library's reason, for instance "cannot open DMI table (need root)"; the
    slot list is then empty."""

    def __init__(self, data, error):
        super().__init__(data)
        self.error = error or None


def _declare(lib):
    for name, restype in (("quorvel_version", ctypes.c_char_p),
                          ("quorvel_last_error", ctypes.c_char_p),
                          ("quorvel_total_mb", ctypes.c_int),
                          ("quorvel_slot_count", ctypes.c_int),
                          ("quorvel_get_json", ctypes.c_char_p)):
        fn = getattr(lib, name)
        fn.argtypes = []
        fn.restype = restype
    return lib


def load(path=None):
    """Loads the library (once; later calls return the loaded one unless a
    path is given) and returns the ctypes handle. Raises OSError when no
    library can be found."""
    global _lib
    with _lock:
        chosen = path or library_path
        if _lib is not None and chosen is None:
            return _lib
        candidates = [chosen] if chosen else [ctypes.util.find_library("quorvel"), SONAME]
        errors = []
        for c in candidates:
            if not c:
                continue
            try:
                _lib = _declare(ctypes.CDLL(c))
                return _lib
            except OSError as e:
                errors.append(f"{c}: {e}")
        raise OSError("cannot load libquorvel: " + "; ".join(errors or ["not found"]))


def _text(raw):
    return raw.decode("utf-8") if raw is not None else ""


def version():
    """The library's release, for instance "1.0.0"."""
    with _lock:
        return _text(load().quorvel_version())


def last_error():
    """Why the firmware table last failed to load, or ""."""
    with _lock:
        return _text(load().quorvel_last_error())


def total_mb():
    """Usable RAM as the kernel counts it, in MiB; -1 if it cannot be asked."""
    with _lock:
        return load().quorvel_total_mb()


def slot_count():
    """The number of fitted memory modules; -1 when the firmware table
    cannot be read (last_error() says why)."""
    with _lock:
        return load().quorvel_slot_count()


def report():
    """The whole report as a Report (a dict), with the reason in ``error``
    when the firmware table could not be read."""
    with _lock:
        lib = load()
        text = lib.quorvel_get_json()
        # Cleared by the report itself: any text now is this report's reason.
        error = _text(lib.quorvel_last_error())
        return Report(json.loads(text.decode("utf-8")), error)
