#!/bin/sh
# SPDX-License-Identifier: MIT
# The services and timer pass systemd-analyze verify, with the built command
# standing in for the installed one; each service's exposure stays at 0.5
# or better, and the timer's takes exit status 3 as success; the man page
# renders clean.
# Exit 77 (skip) without systemd-analyze.
#   check_units.sh UNIT_DIR COMMAND MAN_PAGE
set -eu
units=$1 cmd=$2 man=$3
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found (Debian: systemd)"; exit 77; }
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/man/man1"
cp "$man" "$t/man/man1/"
for u in quorvel-textfile.service quorvel-tracing.service; do
    sed "s|/usr/bin/quorvel|$cmd|" "$units/$u" >"$t/$u"
done
cp "$units/quorvel-textfile.timer" "$t/"
MANPATH="$t/man" systemd-analyze verify "$t/quorvel-textfile.service" "$t/quorvel-textfile.timer" \
    "$t/quorvel-tracing.service"
echo "verify: passed"
for u in quorvel-textfile.service quorvel-tracing.service; do
    score=$(systemd-analyze security --offline=true "$t/$u" 2>&1 |
            sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "$u exposure: $score"
    awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 0.5) }' || { echo "FAIL: $u exposure above 0.5"; exit 1; }
done
grep -qx 'SuccessExitStatus=3' "$units/quorvel-textfile.service" ||
    { echo "FAIL: the service does not take exit status 3 (metrics written, table not read) as success"; exit 1; }
# The command's manual page renders clean in a narrow terminal.
if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=60 man --warnings -l "$man" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "FAIL: troff warnings at MANWIDTH=60:"; echo "$warnings"; exit 1; }
    echo "man page: no troff warnings at MANWIDTH=60"
fi
