# SPDX-License-Identifier: MIT
"""The releases packaging/releases names, on a clone as it is (no tags):
each commit is in the history and builds the version it is listed with,
CHANGELOG.md has a section for each that names its commit, the release
the upgrade test installs first is one of them, and the README's line
that finds a release's commit finds it.
    check_releases.py SOURCE_DIR
Exits 77 (skipped) outside a git clone, or in one without the history."""

import os
import re
import subprocess
import sys

SKIP = 77


def git(top, *args):
    return subprocess.run(["git", "-C", top, *args], capture_output=True, text=True)


def main() -> int:
    top = sys.argv[1]
    if git(top, "rev-parse", "--git-dir").returncode != 0:
        print("not a git clone: the releases' commits cannot be checked")
        return SKIP
    with open(os.path.join(top, "packaging", "releases")) as f:
        releases = [line.split() for line in f if line.strip() and not line.startswith("#")]
    with open(os.path.join(top, "CHANGELOG.md")) as f:
        changelog = f.read()
    with open(os.path.join(top, "README.md")) as f:
        readme = f.read()
    with open(os.path.join(top, "packaging", "previous-release")) as f:
        previous = f.read().split()[0]
    failures = []
    for version, commit in releases:
        if git(top, "cat-file", "-e", commit + "^{commit}").returncode != 0:
            if git(top, "rev-parse", "--is-shallow-repository").stdout.strip() == "true":
                print("a shallow clone: the releases' commits are not in it")
                return SKIP
            failures.append(f"{version}: no commit {commit} in the history")
            continue
        built = re.search(r"project\(quorvel VERSION (\S+)", git(top, "show", f"{commit}:CMakeLists.txt").stdout)
        if not built or built.group(1) != version:
            failures.append(f"{version}: commit {commit[:7]} builds {built.group(1) if built else '?'}")
        heading = re.search(r"^## " + re.escape(version) + r"\b(.*)$", changelog, re.M)
        if not heading or commit[:7] not in heading.group(1):
            failures.append(f"{version}: CHANGELOG.md has no section naming commit {commit[:7]}")
        line = next((b.splitlines()[0] for b in re.findall(r"```sh\n(.*?)```", readme, re.S)
                     if "packaging/releases" in b), None)
        if line is None:
            failures.append("the README gives no line that finds a release's commit")
            break
        find = line.split("&&")[0].replace('"1.1.0"', f'"{version}"') + '\nprintf %s "$commit"'
        got = subprocess.run(["sh", "-c", find], cwd=top, capture_output=True, text=True).stdout
        if got != commit:
            failures.append(f"{version}: the README's line finds {got!r}")
    if previous not in [c for _, c in releases]:
        failures.append(f"packaging/previous-release names {previous[:7]}, no release")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"{len(releases)} releases, each at the commit that builds it, in CHANGELOG.md and found by the README")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
