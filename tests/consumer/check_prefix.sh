#!/bin/sh
# SPDX-License-Identifier: MIT
# Follows the README's lines for a prefix outside the system's paths: an
# install there is found by find_package, pkg-config, the loader, Python,
# man and the shell; then the uninstall target leaves the prefix without a
# file of quorvel's. Also quorvel as a subproject, configured without
# GoogleTest. Exit 77 (skip) without pkg-config.
#   check_prefix.sh SOURCE_DIR BUILD_DIR C_COMPILER
set -eu
src=$1 build=$2 cc=$3
command -v pkg-config >/dev/null 2>&1 || { echo "pkg-config not found"; exit 77; }
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
libdir_name=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")

# The README's lines, with the scratch prefix for ~/.local.
prefix=$t/prefix libdir=$t/prefix/$libdir_name
cmake --install "$build" --prefix "$prefix" >/dev/null
export CMAKE_PREFIX_PATH="$prefix${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}"
export PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export PYTHONPATH="$prefix/lib/python3/dist-packages${PYTHONPATH:+:$PYTHONPATH}"
export MANPATH="$prefix/share/man:" PATH="$prefix/bin:$PATH"

cmake -S "$src/tests/consumer" -B "$t/consumer" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$t/consumer" >/dev/null
"$t/consumer/consumer" >/dev/null
echo "find_package and the loader: the consumer runs"
# shellcheck disable=SC2046
"$cc" -o "$t/pc-consumer" "$src/tests/consumer/main.c" $(pkg-config --cflags --libs quorvel)
"$t/pc-consumer" >/dev/null
echo "pkg-config: the consumer runs"
# As an ordinary environment has it, Python writes the module's byte code
# beside it; the uninstall must take that too.
(unset PYTHONDONTWRITEBYTECODE
 python3 -c 'import quorvel, sys; assert quorvel.__file__.startswith(sys.argv[1]), quorvel.__file__; print("python:", quorvel.version())' "$prefix")
[ -n "$(find "$prefix" -name '*.pyc')" ] || { echo "FAIL: Python wrote no byte code to test the uninstall with"; exit 1; }
if command -v man >/dev/null 2>&1; then
    case $(man -w quorvel_get_json 2>/dev/null) in "$prefix"/*) echo "man: found" ;; *) echo "FAIL: man does not find quorvel_get_json(3)"; exit 1 ;; esac
fi
if [ -e "$prefix/bin/quorvel" ]; then
    [ "$(command -v quorvel)" = "$prefix/bin/quorvel" ] || { echo "FAIL: quorvel is not found on PATH"; exit 1; }
    quorvel --version
fi

cmake --build "$build" --target uninstall >/dev/null
left=$(find "$prefix" ! -type d)
[ -z "$left" ] || { echo "FAIL: the uninstall left:"; echo "$left"; exit 1; }
left=$(find "$prefix" -type d -name '*quorvel*')
[ -z "$left" ] || { echo "FAIL: the uninstall left folders:"; echo "$left"; exit 1; }
echo "uninstall: no file of quorvel's is left in the prefix"

# A subproject without GoogleTest: the library alone, one message.
cmake -S "$src/tests/consumer/subproject" -B "$t/sub" -DQUORVEL_SOURCE_DIR="$src" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli >/dev/null
cmake --build "$t/sub" >/dev/null
echo "subproject: configures and builds the library alone without GoogleTest"
out=$(cmake -S "$src" -B "$t/nogtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DQUORVEL_BUILD_TOOLS=OFF -DCMAKE_C_COMPILER="$cc")
case $out in *"GoogleTest not found (Debian: libgtest-dev): the tests are off"*) echo "top level without GoogleTest: tests off, one message" ;;
    *) echo "FAIL: no message on the missing GoogleTest"; exit 1 ;; esac
