# SPDX-License-Identifier: MIT
"""The README's table of Debian packages per preset names exactly the
packages that .ci/run installs: what a contributor is told to install is
what CI proves enough.
    check_packages.py README.md .ci/run"""

import re
import sys


def readme_packages(text: str) -> set:
    table = text[text.index("| preset |"):]
    table = table[:table.index("\n\n")]
    names, presets = set(), set()
    for row in table.splitlines()[2:]:
        cells = row.split("|")
        presets |= set(re.findall(r"`([^`]+)`", cells[1]))
        names |= set(re.findall(r"`([a-z0-9][a-z0-9.+-]+)`", cells[3]))
    # "as `dev`" names a preset, not a package.
    return names - presets


def ci_packages(text: str) -> set:
    m = re.search(r"^packages=\(([^)]*)\)", text, re.M)
    return set(m.group(1).split())


def main() -> int:
    with open(sys.argv[1]) as f:
        readme = readme_packages(f.read())
    with open(sys.argv[2]) as f:
        ci = ci_packages(f.read())
    ok = True
    for what, names in (("the README names but .ci/run does not install", readme - ci),
                        (".ci/run installs but the README does not name", ci - readme)):
        if names:
            print(f"FAIL: packages {what}: {' '.join(sorted(names))}")
            ok = False
    if ok:
        print(f"the README and .ci/run agree on {len(ci)} packages")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
