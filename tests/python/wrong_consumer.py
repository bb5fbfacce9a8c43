# SPDX-License-Identifier: MIT
"""Code that misreads the report, for mypy --strict to refuse: every line
marked "refused" must be reported, and no other."""

import quorvel

r = quorvel.report()
size: str = r["slots"][0]["size_mb"]  # refused: size_mb is an int
total: str = r["total_mb"]  # refused: total_mb is an int
typo = r["total_mib"]  # refused: no such key
maker = r["slots"][0]["maker"]  # refused: no such key in a slot
count: str = quorvel.slot_count()  # refused: the count is an int
fine: int = r["slots"][0]["size_mb"] + r["total_mb"]
