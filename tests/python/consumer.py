# SPDX-License-Identifier: MIT
"""A small program on the module, for mypy --strict: what a user's typed
code sees of the module's interface."""

import quorvel


def fitted_gib(r: quorvel.Report) -> float:
    return sum(int(s["size_mb"]) for s in r["slots"] if "type" in s) / 1024


def main() -> int:
    quorvel.library_path = None
    r = quorvel.report()
    if r.error is not None:
        reason: str = r.reason or r.error
        print(f"no slot data: {reason} (library: {r.error})")
        return 1
    count: int = quorvel.slot_count()
    print(f"{count} modules, {fitted_gib(r):.1f} GiB, kernel {quorvel.total_mb()} MiB, {quorvel.version()}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
