#!/bin/sh
# SPDX-License-Identifier: MIT
# The module's types under mypy --strict: the module and a typed consumer
# pass, and a consumer that misreads the report is refused on exactly the
# lines it marks "refused". Exit 77 (skip) without mypy.
#   check_types.sh PYTHON PYTHON_DIR TESTS_PYTHON_DIR
set -u
py=$1 module=$2 here=$3
"$py" -c 'import mypy' 2>/dev/null || { echo "mypy not found for $py (Debian: python3-mypy)"; exit 77; }
mypy() { MYPYPATH=$module "$py" -m mypy --strict --no-incremental --cache-dir=/dev/null "$@"; }
mypy "$module/quorvel" "$here/consumer.py" || { echo "FAIL: the module or its typed consumer"; exit 1; }
out=$(mypy "$here/wrong_consumer.py")
[ $? -eq 1 ] || { echo "FAIL: mypy accepted the wrong consumer:"; echo "$out"; exit 1; }
want=$(grep -n '# refused' "$here/wrong_consumer.py" | cut -d: -f1 | sort -n | tr '\n' ' ')
got=$(echo "$out" | sed -n 's/^[^:]*wrong_consumer\.py:\([0-9]*\): error:.*/\1/p' | sort -nu | tr '\n' ' ')
[ "$want" = "$got" ] || { echo "FAIL: refused lines $got, marked $want:"; echo "$out"; exit 1; }
echo "the wrong consumer is refused on lines $got"
