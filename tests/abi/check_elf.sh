#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library's image: it needs only the C library (no C++ runtime),
# has a non-executable stack and full RELRO, and its code has no static
# constructors or destructors, so loading it runs none of ours.
# Exit 77 (skip) without readelf. Plain builds only: a sanitizer's runtime
# adds its own dependencies and constructors.
#   check_elf.sh LIB -- OBJECT...
lib=$1
shift
[ "${1:-}" = -- ] && shift
command -v readelf >/dev/null 2>&1 || { echo "readelf not found"; exit 77; }
fail=0

needed=$(readelf -dW "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "NEEDED: $needed"
[ "$needed" = "libc.so.6 " ] || { echo "FAIL: the library needs more than the C library"; fail=1; }

stack=$(readelf -lW "$lib" | awk '$1 == "GNU_STACK" {print $7}')
echo "GNU_STACK flags: $stack"
[ "$stack" = RW ] || { echo "FAIL: the stack is not RW only"; fail=1; }

readelf -lW "$lib" | grep -q GNU_RELRO || { echo "FAIL: no RELRO segment"; fail=1; }
readelf -dW "$lib" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || { echo "FAIL: not bound now (partial RELRO)"; fail=1; }

for o in "$@"; do
    if readelf -SW "$o" | grep -Eq '\.(init_array|fini_array|ctors|dtors)'; then
        echo "FAIL: $(basename "$o") has static constructors or destructors"
        fail=1
    fi
done
[ $fail -eq 0 ] && echo "ELF checks passed on $# objects"
exit $fail
