#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports exactly the five quorvel_ functions, under
# plain names and without symbol versions. Exit 77 (skip) without nm.
lib=$1
command -v nm >/dev/null 2>&1 || { echo "nm not found"; exit 77; }
want="quorvel_get_json
quorvel_last_error
quorvel_slot_count
quorvel_total_mb
quorvel_version"
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$got" != "$want" ]; then
    echo "exported symbols differ from the five functions:"
    echo "$got"
    exit 1
fi
types=$(nm -D --defined-only "$lib" | awk '{print $2}' | sort -u)
if [ "$types" != "T" ]; then
    echo "an export is not a function: $types"
    exit 1
fi
if nm -D --with-symbol-versions --defined-only "$lib" | grep -q '@'; then
    echo "exports carry symbol versions"
    exit 1
fi
echo "exports: the five functions, unversioned"
