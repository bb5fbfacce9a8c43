#!/bin/sh
# SPDX-License-Identifier: MIT
# The library's ABI against the last release's, as abidiff (libabigail)
# sees it through the public header: the same functions, of the same types.
# Any change fails: an incompatible one breaks every caller built before;
# a compatible addition is a new ABI baseline, made with the command below
# and noted in CHANGELOG.md. Then it shows that the check can fail: a
# library built from a scratch copy of the header with one type changed,
# and one with a function gone, each differ from one built from the header.
#   check_abidiff.sh LIBRARY INCLUDE_DIR BASELINE C_COMPILER
# The baseline is made from a build with debug information (the dev preset):
#   abidw --headers-dir include --no-corpus-path --no-comp-dir-path --no-show-locs \
#       --out-file packaging/abi/libquorvel.so.1.abi build/dev/src/libquorvel.so.1
set -eu
lib=$1 include=$2 baseline=$3 cc=$4
for tool in abidw abidiff; do
    command -v $tool >/dev/null 2>&1 || { echo "$tool not found (Debian: abigail-tools)"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dump() {  # the ABI of a library, through a folder of public headers
    abidw --headers-dir "$2" --no-corpus-path --no-comp-dir-path --no-show-locs --out-file "$3" "$1"
}
# abidiff's status is a bit field: 4, the ABI changed; 8, incompatibly.
compare() {
    status=0
    abidiff --headers-dir1 "$include" --headers-dir2 "$include" "$1" "$2" >"$scratch/report" 2>&1 || status=$?
}

dump "$lib" "$include" "$scratch/now.abi"
compare "$baseline" "$scratch/now.abi"
if [ "$status" -ne 0 ]; then
    cat "$scratch/report"
    if [ $((status & 8)) -ne 0 ]; then
        echo "FAIL: the library's ABI breaks that of the last release ($baseline): callers built against it break"
    else
        echo "FAIL: the library's ABI differs from the last release's ($baseline): where the change is a"
        echo "compatible addition, make a new baseline (see $0) and note it in CHANGELOG.md"
    fi
    exit 1
fi
echo "ok: the library's ABI is the last release's"

# A stub of the five functions, each declared by whatever header it is
# built with, so that a scratch header's change reaches the library.
mkdir -p "$scratch/same" "$scratch/changed" "$scratch/fewer"
cat >"$scratch/stub.c" <<'STUB'
#include <quorvel.h>
#define STUB(f) __typeof__(f()) f(void) { return 0; }
STUB(quorvel_version)
STUB(quorvel_last_error)
STUB(quorvel_total_mb)
STUB(quorvel_slot_count)
#ifndef WITHOUT_GET_JSON
STUB(quorvel_get_json)
#endif
STUB
cp "$include/quorvel.h" "$scratch/same/"
sed 's/^int quorvel_slot_count(void);/long quorvel_slot_count(void);/' "$include/quorvel.h" >"$scratch/changed/quorvel.h"
if cmp -s "$scratch/same/quorvel.h" "$scratch/changed/quorvel.h"; then
    echo "FAIL: the scratch header's change did not apply: quorvel_slot_count's declaration moved"; exit 1
fi
sed '/quorvel_get_json(void);/d' "$include/quorvel.h" >"$scratch/fewer/quorvel.h"
stub() {  # stub NAME HEADER_DIR [DEFINE]
    "$cc" -g -shared -fPIC -Wl,-soname,libquorvel.so.1 -I"$2" -D"${3:-QUORVEL_STUB}" -o "$scratch/$1.so" \
        "$scratch/stub.c"
    dump "$scratch/$1.so" "$2" "$scratch/$1.abi"
}
stub same "$scratch/same"
stub again "$scratch/same"
stub changed "$scratch/changed"
stub fewer "$scratch/fewer" WITHOUT_GET_JSON
fail=0
compare "$scratch/same.abi" "$scratch/again.abi"
[ "$status" -eq 0 ] || { echo "FAIL: two builds of one header differ (status $status)"; cat "$scratch/report"; fail=1; }
compare "$scratch/same.abi" "$scratch/changed.abi"
[ $((status & 4)) -ne 0 ] || { echo "FAIL: a changed return type went unreported (status $status)"; fail=1; }
compare "$scratch/same.abi" "$scratch/fewer.abi"
[ $((status & 8)) -ne 0 ] || { echo "FAIL: a function gone went unreported as incompatible (status $status)"; fail=1; }
[ "$fail" -eq 0 ] && echo "ok: abidiff reports a type changed in a scratch header, and a function gone as incompatible"
exit $fail
