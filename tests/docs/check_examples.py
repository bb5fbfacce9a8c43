# SPDX-License-Identifier: MIT
"""The README's and the man page's examples against the command itself:
the report shown is the command's output on the generated desktop table
(but the kernel's total, which is this machine's), every example command
line runs and succeeds there, and every option --help lists has its entry
under the man page's OPTIONS.
    check_examples.py QUORVEL WITH_DMI_TABLE TABLE README.md quorvel.1
Exits 77 (skipped) where the table cannot be shown to the command."""

import re
import shlex
import subprocess
import sys
import tempfile

SKIP = 77
KERNEL_LINE = "Usable memory (kernel):"


def unroff(line):
    return line.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")


def man_section(page, name):
    return re.search(r"^\.SH " + name + r"\n(.*?)^\.SH ", page, re.S | re.M).group(1)


def man_examples(page):
    """The report blocks and the command lines of EXAMPLES."""
    reports, commands = [], []
    for block in re.findall(r"^\.nf\n(.*?)^\.fi\n", man_section(page, "EXAMPLES"), re.S | re.M):
        lines = [unroff(line) for line in block.splitlines()]
        if lines[0].startswith("$ "):
            reports.append((lines[0][2:], lines[1:]))
        else:
            commands += lines
    return reports, commands


def readme_reports(text):
    reports = []
    for block in re.findall(r"```console\n(.*?)```", text, re.S):
        lines = block.splitlines()
        reports.append((lines[0][2:], lines[1:]))
    return reports


def runnable(command, scratch):
    """The line's quorvel and its arguments, with no sudo, no pipe, and its
    files and state in the scratch folder."""
    words = shlex.split(command.split("|")[0])
    if words[0] == "sudo":
        words = words[1:]
    assert words[0] == "quorvel", command
    args = words[1:]
    for option in ("--write", "--state"):
        if option in args:
            args[args.index(option) + 1] = f"{scratch}/{option[2:]}"
    if ("--accept" in args or "--changes" in args) and "--state" not in args:
        args += ["--state", f"{scratch}/state"]
    return args


def main() -> int:
    quorvel, with_table, table, readme, man = sys.argv[1:6]

    def run(args):
        return subprocess.run([with_table, table, quorvel, *args], capture_output=True, text=True)

    probe = run([])
    if probe.returncode == SKIP:
        print(probe.stdout + probe.stderr)
        return SKIP
    failures = []
    with open(man) as f:
        page = f.read()
    with open(readme) as f:
        reports = [("README", r) for r in readme_reports(f.read())]
    man_reports, commands = man_examples(page)
    reports += [("quorvel.1", r) for r in man_reports]
    if not man_reports or not commands:
        failures.append("quorvel.1: EXAMPLES shows no report or no command")

    for where, (command, shown) in reports:
        result = run(runnable(command, "/nonexistent"))
        real = [line.rstrip() for line in result.stdout.splitlines()]
        shown = [line.rstrip() for line in shown]
        # The kernel's total is the machine's own: only its label must agree.
        real = [KERNEL_LINE if line.startswith(KERNEL_LINE) else line for line in real]
        shown = [KERNEL_LINE if line.startswith(KERNEL_LINE) else line for line in shown]
        if real != shown:
            failures.append(f"{where}: '{command}' shows\n  " + "\n  ".join(shown) +
                            "\nbut the command prints\n  " + "\n  ".join(real))

    with tempfile.TemporaryDirectory() as scratch:
        for command in commands:
            result = run(runnable(command, scratch))
            if result.returncode != 0:
                failures.append(f"quorvel.1: '{command}' exits {result.returncode}: {result.stderr.strip()}")

    # An entry is the line after .TP: "-J, --json", "--state DIR", ...
    entries = [unroff(e) for e in re.findall(r"^\.TP\n(.*)$", man_section(page, "OPTIONS"), re.M)]
    named = set(re.findall(r"--[a-z-]+", " ".join(entries)))
    helped = subprocess.run([quorvel, "--help"], capture_output=True, text=True).stdout
    for option in sorted(set(re.findall(r"^ +(?:-\w, )?(--[a-z-]+)", helped, re.M)) - named):
        failures.append(f"quorvel.1: OPTIONS has no entry for {option}, which --help lists")

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"ok: {len(reports)} reports and {len(commands)} commands as shown; every option in OPTIONS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
