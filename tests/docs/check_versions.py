# SPDX-License-Identifier: MIT
"""One version: the release that project(VERSION) names is the one the
manual pages' footers, the Python package, the Debian changelog and the
newest release of CHANGELOG.md give. (The library's file name, pkg-config,
the CMake package, the packages and quorvel --version take it from CMake.)
    check_versions.py VERSION SOURCE_DIR"""

import os
import re
import sys


def found(path, pattern):
    with open(path) as f:
        m = re.search(pattern, f.read(), re.M)
    return m.group(1) if m else None


def main() -> int:
    version, top = sys.argv[1], sys.argv[2]
    places = [
        ("cli/quorvel.1", r'^\.TH \S+ \S+ \S+ "quorvel ([^"]+)"'),
        ("docs/quorvel.3", r'^\.TH \S+ \S+ \S+ "quorvel ([^"]+)"'),
        ("python/pyproject.toml", r'^version = "([^"]+)"'),
        ("packaging/debian/changelog", r"^quorvel \(([^)]+)\)"),
        ("CHANGELOG.md", r"^## ([0-9][^ ]*) \("),
    ]
    wrong = [(p, v) for p, v in ((p, found(os.path.join(top, p), rx)) for p, rx in places) if v != version]
    for path, v in wrong:
        print(f"FAIL: {path} gives {v}, the release is {version}")
    if not wrong:
        print(f"{len(places)} places give the release {version}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
