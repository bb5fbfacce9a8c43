#!/bin/sh
# The Debian packages that `cmake --workflow --preset deb` builds: their
# names, the files each installs, the library's shlibs and dependencies.
#   check_debs.sh BUILD_DIR
set -eu
dir=$1
version=1.0.0
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
lib=usr/lib/$multiarch
fail=0

files() {  # the regular files and links a package installs
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort | tr '\n' ' '
}
expect() {  # expect PACKAGE FILE...
    deb="$dir/$1"
    shift
    if [ ! -f "$deb" ]; then
        echo "FAIL: no $deb"; fail=1; return
    fi
    want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    got=$(files "$deb")
    if [ "$got" != "$want" ]; then
        echo "FAIL: $(basename "$deb") installs: $got"
        echo "      instead of:  $want"
        fail=1
    else
        echo "ok: $(basename "$deb")"
    fi
}

expect "libquorvel1_${version}_amd64.deb" "$lib/libquorvel.so.1" "$lib/libquorvel.so.1.0.0"
expect "libquorvel-dev_${version}_amd64.deb" usr/include/quorvel.h "$lib/libquorvel.so" \
    "$lib/cmake/quorvel/quorvelConfig.cmake" "$lib/cmake/quorvel/quorvelConfigVersion.cmake" \
    "$lib/cmake/quorvel/quorvelTargets.cmake" "$lib/cmake/quorvel/quorvelTargets-release.cmake" \
    "$lib/pkgconfig/quorvel.pc" usr/share/man/man3/quorvel.3 usr/share/man/man3/quorvel_get_json.3 \
    usr/share/man/man3/quorvel_last_error.3 usr/share/man/man3/quorvel_slot_count.3 \
    usr/share/man/man3/quorvel_total_mb.3 usr/share/man/man3/quorvel_version.3
expect "python3-quorvel_${version}_all.deb" usr/lib/python3/dist-packages/quorvel.py
expect "quorvel-tools_${version}_amd64.deb" usr/bin/quorvel usr/share/man/man1/quorvel.1 \
    usr/share/bash-completion/completions/quorvel \
    usr/lib/systemd/system/quorvel-textfile.service usr/lib/systemd/system/quorvel-textfile.timer

runtime="$dir/libquorvel1_${version}_amd64.deb"
if [ -f "$runtime" ]; then
    shlibs=$(dpkg-deb --ctrl-tarfile "$runtime" | tar xO ./shlibs 2>/dev/null || true)
    [ "$shlibs" = "libquorvel 1 libquorvel1 (>= $version)" ] || { echo "FAIL: shlibs: '$shlibs'"; fail=1; }
    depends=$(dpkg-deb -f "$runtime" Depends)
    case $depends in libc6*) echo "ok: libquorvel1 depends on $depends" ;; *) echo "FAIL: Depends: $depends"; fail=1 ;; esac
fi
dev_depends=$(dpkg-deb -f "$dir/libquorvel-dev_${version}_amd64.deb" Depends 2>/dev/null || true)
[ "$dev_depends" = "libquorvel1 (= $version)" ] || { echo "FAIL: libquorvel-dev Depends: $dev_depends"; fail=1; }
tools_depends=$(dpkg-deb -f "$dir/quorvel-tools_${version}_amd64.deb" Depends 2>/dev/null || true)
case $tools_depends in
    *"libquorvel1 (>= $version)"*libsmartcols1*) echo "ok: quorvel-tools depends on $tools_depends" ;;
    *) echo "FAIL: quorvel-tools Depends: $tools_depends"; fail=1 ;;
esac
[ "$(dpkg-deb -f "$dir/quorvel-tools_${version}_amd64.deb" Suggests 2>/dev/null)" = prometheus-node-exporter ] ||
    { echo "FAIL: quorvel-tools does not suggest prometheus-node-exporter"; fail=1; }
prefix=$(dpkg-deb --fsys-tarfile "$dir/libquorvel-dev_${version}_amd64.deb" | tar xO "./$lib/pkgconfig/quorvel.pc" | sed -n 's/^prefix=//p')
[ "$prefix" = /usr ] || { echo "FAIL: quorvel.pc prefix $prefix"; fail=1; }
exit $fail
