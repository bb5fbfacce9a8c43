#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages are reproducible: built twice from one commit, in
# different folders, at different times, under different umasks and
# locales (the second in a path with spaces), with SOURCE_DATE_EPOCH from the commit, the two sets are byte
# for byte the same. On a difference, diffoscope (Debian:
# diffoscope-minimal) shows it where it is installed.
#   check_reproducible.sh SOURCE_DIR [COMMIT]
set -eu
src=$(cd "$1" && pwd)
commit=${2:-HEAD}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
build() {  # build FOLDER UMASK LOCALE
    mkdir -p "$1"
    git -C "$src" archive "$commit" | tar -x -C "$1"
    (cd "$1" && umask "$2" && LC_ALL=$3 TZ=$4 cmake --workflow --preset deb >"$1.log" 2>&1) ||
        { tail -40 "$1.log"; echo "FAIL: the packages did not build in $1"; exit 1; }
}
build "$scratch/first" 022 C.UTF-8 UTC
sleep 2
build "$scratch/second/in a/deeper folder" 077 POSIX Pacific/Auckland
fail=0
for deb in "$scratch"/first/build/release/*.deb; do
    name=$(basename "$deb")
    other="$scratch/second/in a/deeper folder/build/release/$name"
    if cmp -s "$deb" "$other"; then
        echo "ok: $name is reproducible ($(sha256sum "$deb" | cut -c1-16)...)"
        continue
    fi
    echo "FAIL: $name differs between the two builds"
    fail=1
    if command -v diffoscope >/dev/null 2>&1; then
        diffoscope --text - "$deb" "$other" | head -200 || true
    else
        echo "(diffoscope not found, Debian: diffoscope-minimal, to show the difference)"
    fi
done
[ -n "$(ls "$scratch"/first/build/release/*.deb 2>/dev/null)" ] || { echo "FAIL: no packages built"; fail=1; }
exit $fail
