# SPDX-License-Identifier: MIT
"""The README's table of Debian packages per preset, and its copy-paste
install lines, name exactly the packages that .ci/run installs: what a
contributor is told to install is what CI proves enough. The table names
the base packages too (on every Debian but a minimal container), the
lines leave them out. The line that installs the built packages names
quorvel-tools, the one with the command.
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


def install_lines(text: str) -> list:
    """The words of each `apt-get install --no-install-recommends` line of
    the README's shell blocks, continuation lines joined, comments left out."""
    joined = re.sub(r"\\\n\s*", " ", text)
    return [re.sub(r"#.*", "", m).split()
            for m in re.findall(r"apt-get install --no-install-recommends ([^\n]*)", joined)]


def debian_names(words: list) -> set:
    # ./build/release/*.deb are the project's own packages.
    return {w for w in words if not w.startswith(("./", "-"))}


def ci_packages(text: str, name: str = "packages") -> set:
    m = re.search(r"^%s=\(([^)]*)\)" % name, text, re.M)
    return set(m.group(1).split())


def main() -> int:
    with open(sys.argv[1]) as f:
        text = f.read()
    readme = readme_packages(text)
    lines = install_lines(text)
    installed = set().union(*(debian_names(w) for w in lines)) if lines else set()
    with open(sys.argv[2]) as f:
        ci_text = f.read()
    ci, base = ci_packages(ci_text), ci_packages(ci_text, "base")
    ok = True
    for what, names in (("the README's table names but .ci/run does not install", readme - ci - base),
                        (".ci/run installs but the README's table does not name", (ci | base) - readme),
                        ("the README's install lines name from the base system", installed & base),
                        ("the README's install lines name but .ci/run does not install", installed - ci),
                        (".ci/run installs but no install line of the README names", ci - installed)):
        if names:
            print(f"FAIL: packages {what}: {' '.join(sorted(names))}")
            ok = False
    if not any(any("/quorvel-tools_" in w for w in ws) for ws in lines):
        print("FAIL: no install line of the README installs quorvel-tools")
        ok = False
    if ok:
        print(f"the README's table, its {len(lines)} install lines and .ci/run agree on {len(ci)} packages")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
