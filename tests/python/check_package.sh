#!/bin/sh
# SPDX-License-Identifier: MIT
# The Python package as Python users get it, offline: pip installs it into a
# fresh virtualenv with Debian's setuptools and wheel, pip wheel makes a
# wheel holding the module and its py.typed marker, and the installed module
# runs on the built library. Exit 77 (skip) without venv, setuptools or wheel.
#   check_package.sh PYTHON SOURCE_PYTHON_DIR LIBRARY RELEASE INTERFACE_VERSION
set -eu
py=$1 src=$2 lib=$3 version=$4 interface=$5
"$py" -c 'import venv, setuptools, wheel' 2>/dev/null ||
    { echo "$py lacks venv, setuptools or wheel (Debian: python3-venv python3-setuptools python3-wheel)"; exit 77; }
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
# A copy, so that the build leaves nothing in the source tree.
cp -r "$src" "$t/src"
rm -rf "$t/src/quorvel/__pycache__"
"$py" -m venv --system-site-packages "$t/env"
"$t/env/bin/pip" install --quiet --no-build-isolation --no-index "$t/src"
"$t/env/bin/pip" wheel --quiet --no-build-isolation --no-index --no-deps -w "$t/dist" "$t/src"
wheel=$(ls "$t"/dist/quorvel-"$version"-*.whl)
contents=$("$py" -c 'import sys, zipfile; print(" ".join(sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))))' "$wheel")
case $contents in
    *"quorvel/__init__.py quorvel/py.typed"*) echo "wheel: $(basename "$wheel"): $contents" ;;
    *) echo "FAIL: the wheel holds: $contents"; exit 1 ;;
esac
cd "$t"
got=$(QUORVEL_LIBRARY="$lib" "$t/env/bin/python" -c 'import quorvel, os; print(quorvel.__file__.startswith(os.environ["VIRTUAL_ENV"] if "VIRTUAL_ENV" in os.environ else "'"$t"'/env"), quorvel.version(), type(quorvel.report()).__name__)')
[ "$got" = "True $interface Report" ] || { echo "FAIL: the installed module gives: $got"; exit 1; }
echo "installed in a virtualenv, it runs on the library: $got"
