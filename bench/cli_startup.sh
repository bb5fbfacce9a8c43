#!/bin/sh
# SPDX-License-Identifier: MIT
# Whole processes: every form of the quorvel command (--json, the default
# table, -P, -r and --prometheus) beside `dmidecode -q -t 17` where it is
# installed, on the builder's desktop and 128-slot tables shown at the
# kernel's fixed path by tools/with-dmi-table (dmidecode also gets the
# entry point it reads beside the table). The command runs as installed,
# into a scratch prefix. The runs are interleaved, one of each command in
# turn, so that a slow spell of the machine falls on every command alike;
# each is spawned directly, output to /dev/null. Prints each median and its
# ratio to dmidecode's. A measurement, not a test.
#   bench/cli_startup.sh [BUILD_DIR] [RUNS]     (default build/dev, 1000)
# The tables come from BUILD_DIR/tables, or from build/dev's where
# BUILD_DIR builds no tests (the release preset).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/dev}" && pwd)
runs=${2:-1000}
[ -x "$build/cli/quorvel" ] || { echo "no $build/cli/quorvel: build the dev preset first"; exit 2; }
dmidecode=$(command -v dmidecode || ls /usr/sbin/dmidecode 2>/dev/null || true)
[ -n "$dmidecode" ] || echo "dmidecode not found (Debian: dmidecode): no ratios"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cmake --install "$build" --prefix "$t/prefix" --component tools >/dev/null
cli=$t/prefix/bin/quorvel
tables=$build/tables
[ -d "$tables" ] || tables=$here/build/dev/tables
[ -d "$tables" ] || { echo "no generated tables: build the dev preset first"; exit 2; }

for table in desktop-4slot vm-128slot; do
    dmi=$tables/$table.dmi
    echo "$table:"
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$here/tools/with-dmi-table" "$dmi" sh -c 'exec python3 - "$@"' sh "$dmi" "$runs" "$cli" "$dmidecode" <<'PY'
import os, statistics, struct, sys, time

dmi, runs, cli, dmidecode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
# An SMBIOS 3 entry point for the table, as the kernel shows it beside the
# table; dmidecode reads both.
size = os.path.getsize(dmi)
ep = bytearray(b"_SM3_" + struct.pack("<BBBBBBBIQ", 0, 24, 3, 2, 0, 1, 0, size, 0))
ep[5] = (-sum(ep)) & 0xFF
with open("/sys/firmware/dmi/tables/smbios_entry_point", "wb") as f:
    f.write(ep)

commands = [("quorvel --json", [cli, "--json"]), ("quorvel", [cli]), ("quorvel -P", [cli, "-P"]),
            ("quorvel -r", [cli, "-r"]), ("quorvel --prometheus", [cli, "--prometheus"])]
if dmidecode:
    commands.append(("dmidecode -t 17", [dmidecode, "-q", "-t", "17"]))
null = os.open(os.devnull, os.O_WRONLY)
actions = [(os.POSIX_SPAWN_DUP2, null, 1)]
times = {name: [] for name, _ in commands}
for i in range(runs + 20):
    for name, argv in commands:
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
        os.waitpid(pid, 0)
        if i >= 20:  # the first runs warm the caches
            times[name].append(time.perf_counter_ns() - start)
base = statistics.median(times["dmidecode -t 17"]) if dmidecode else None
for name, _ in commands:
    m = statistics.median(times[name])
    ratio = f"   {m / base:.2f} of dmidecode -t 17" if base and not name.startswith("dmidecode") else ""
    print(f"  {name:22} median {m / 1e6:6.3f} ms{ratio}")
PY
done
