#!/bin/sh
# SPDX-License-Identifier: MIT
# Under valgrind memcheck, on a generated table at the fixed path: the
# example program runs clean, a report allocates nothing (as many heap
# blocks for fifty reports as for one), and the heap then holds exactly one
# block, the table copy. Exit 77 (skip) without valgrind or a namespace.
#   check_heap.sh WITH_DMI_TABLE PROBE EXAMPLE TABLE
set -u
with=$1 probe=$2 example=$3 table=$4
command -v valgrind >/dev/null 2>&1 || { echo "valgrind not found"; exit 77; }
vg="valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

run() {  # run CMD...: valgrind's summary into $log; fails on any error
    # shellcheck disable=SC2086 # $vg is the command and its options
    "$with" "$table" $vg --log-file="$log" "$@" >/dev/null
    rc=$?
    if [ $rc -eq 77 ]; then echo "no private mount namespace here"; exit 77; fi
    if [ $rc -ne 0 ]; then echo "valgrind: errors in $*"; cat "$log"; exit 1; fi
}
allocs() { sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$log" | tr -d ,; }
in_use() { sed -n 's/.*in use at exit: \([0-9,]*\) bytes in \([0-9,]*\) blocks.*/\1 \2/p' "$log" | tr -d ,; }

run "$example"
echo "example: clean, heap at exit: $(in_use)"

run "$probe" json
one=$(allocs)
run "$probe" json json json json json json json json json json json json json json json json json json json \
    json json json json json json json json json json json json json json json json json json json json json \
    json json json json json json json json json json count count count
fifty=$(allocs)
left=$(in_use)
size=$(wc -c < "$table" | tr -d ' ')
echo "allocations: $one for one report, $fifty for fifty; in use at exit: $left (table: $size bytes)"
[ "$one" = "$fifty" ] || { echo "reports allocate"; cat "$log"; exit 1; }
[ "$left" = "$size 1" ] || { echo "the heap should hold the table copy alone"; cat "$log"; exit 1; }
echo "heap: one block, the table copy"
