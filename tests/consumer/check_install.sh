#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs quorvel into scratch prefixes and builds a small C program against
# each install, once through find_package and once through pkg-config: with
# the default relative libdir, and with an absolute libdir of a build of its
# own. Exit 77 (skip) without pkg-config.
#   check_install.sh SOURCE_DIR BUILD_DIR C_COMPILER
set -eu
src=$1 build=$2 cc=$3
command -v pkg-config >/dev/null 2>&1 || { echo "pkg-config not found"; exit 77; }
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT

consume() {  # consume NAME LIBDIR: build and run both consumers
    name=$1 libdir=$2
    cmake -S "$src/tests/consumer" -B "$t/$name-cmake" -DCMAKE_PREFIX_PATH="$3" -DCMAKE_C_COMPILER="$cc" >/dev/null
    cmake --build "$t/$name-cmake" >/dev/null
    "$t/$name-cmake/consumer" >/dev/null
    echo "$name: find_package consumer runs"
    PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --atleast-version=1 quorvel
    # shellcheck disable=SC2046
    "$cc" -std=c11 -Wall -Werror -o "$t/$name-pc" "$src/tests/consumer/main.c" \
        $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quorvel)
    LD_LIBRARY_PATH="$libdir" "$t/$name-pc" >/dev/null
    echo "$name: pkg-config consumer runs"
}

cmake --install "$build" --prefix "$t/prefix" >/dev/null
libdir=$(dirname "$(find "$t/prefix" -name 'libquorvel.so.1' | head -n 1)")
consume relative "$libdir" "$t/prefix"
if [ -x "$build/cli/quorvel" ]; then
    for f in bin/quorvel share/man/man1/quorvel.1.gz share/bash-completion/completions/quorvel \
             lib/systemd/system/quorvel-textfile.service lib/systemd/system/quorvel-textfile.timer; do
        [ -e "$t/prefix/$f" ] || { echo "FAIL: the install lacks $f"; exit 1; }
    done
    LD_LIBRARY_PATH="$libdir" "$t/prefix/bin/quorvel" --version
    echo "the command, its man page and units are installed; it runs on the installed library"
fi

abs="$t/elsewhere/lib64"
cmake -S "$src" -B "$t/absbuild" -DCMAKE_INSTALL_PREFIX="$t/prefix2" -DCMAKE_INSTALL_LIBDIR="$abs" \
    -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_EXAMPLES=OFF -DQUORVEL_BUILD_TOOLS=OFF -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$t/absbuild" >/dev/null
cmake --install "$t/absbuild" >/dev/null
grep -q "^libdir=$abs\$" "$abs/pkgconfig/quorvel.pc" || { echo "pkg-config libdir wrong:"; cat "$abs/pkgconfig/quorvel.pc"; exit 1; }
consume absolute "$abs" "$abs/cmake/quorvel"
