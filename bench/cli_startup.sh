#!/bin/sh
# SPDX-License-Identifier: MIT
# Whole processes, timed with hyperfine: `quorvel --json`, the default
# table, and `dmidecode -t 17` where it is installed, on the builder's
# desktop and 128-slot tables shown at the kernel's fixed path by
# tools/with-dmi-table (dmidecode also gets the entry point it reads
# beside the table). The command runs as installed (into a scratch prefix:
# the build tree's copy carries a search path for the build's library).
# Prints each median and the ratios to dmidecode. A measurement, not a test.
#   bench/cli_startup.sh [BUILD_DIR] [RUNS]     (default build/dev, 300)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/dev}" && pwd)
runs=${2:-300}
command -v hyperfine >/dev/null 2>&1 || { echo "hyperfine not found (Debian: hyperfine)"; exit 77; }
[ -x "$build/cli/quorvel" ] || { echo "no $build/cli/quorvel: build the dev preset first"; exit 2; }
dmidecode=$(command -v dmidecode || ls /usr/sbin/dmidecode 2>/dev/null || true)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cmake --install "$build" --prefix "$t/prefix" --component runtime >/dev/null
cmake --install "$build" --prefix "$t/prefix" --component tools >/dev/null
cli=$t/prefix/bin/quorvel
LD_LIBRARY_PATH="$(dirname "$(find "$t/prefix" -name 'libquorvel.so.1' | head -1)")"
export LD_LIBRARY_PATH

for table in desktop-4slot vm-128slot; do
    dmi=$build/tables/$table.dmi
    # An SMBIOS 3 entry point for the table, as the kernel shows it beside
    # the table; dmidecode reads both.
    python3 - "$dmi" "$t/$table.ep" <<'PY'
import os, struct, sys
size = os.path.getsize(sys.argv[1])
ep = bytearray(b"_SM3_" + struct.pack("<BBBBBBBIQ", 0, 24, 3, 2, 0, 1, 0, size, 0))
ep[5] = (-sum(ep)) & 0xFF
open(sys.argv[2], "wb").write(ep)
PY
    set -- --shell=none --warmup 20 --runs "$runs" --export-json "$t/$table.json" \
        -n "quorvel --json" "$cli --json" -n "quorvel" "$cli"
    [ -n "$dmidecode" ] && set -- "$@" -n "dmidecode -t 17" "$dmidecode -q -t 17"
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$here/tools/with-dmi-table" "$dmi" sh -c \
        'cp "$1" /sys/firmware/dmi/tables/smbios_entry_point; shift; exec hyperfine "$@" >/dev/null' \
        sh "$t/$table.ep" "$@"
done

python3 - "$t" <<'PY'
import json, os, sys
for table in ("desktop-4slot", "vm-128slot"):
    results = {r["command"]: r for r in json.load(open(os.path.join(sys.argv[1], table + ".json")))["results"]}
    base = results.get("dmidecode -t 17")
    print(f"{table}:")
    for name, r in results.items():
        line = f"  {name:16} median {r['median'] * 1e3:6.2f} ms"
        if base and name != "dmidecode -t 17":
            line += f"   {r['median'] / base['median']:.2f} of dmidecode -t 17"
        print(line)
PY
