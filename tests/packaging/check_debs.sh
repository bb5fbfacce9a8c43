#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages that `cmake --workflow --preset deb` builds: their
# names, the files each installs, the library's shlibs, symbols file,
# trigger and dependencies, and lintian's verdict: no error and no warning.
#   check_debs.sh BUILD_DIR
set -eu
dir=$1
version=$(sed -n 's/^project(quorvel VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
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

docs() {  # the licence and changelog every package carries
    echo "usr/share/doc/$1/copyright usr/share/doc/$1/changelog.gz"
}
man3=usr/share/man/man3
# shellcheck disable=SC2046
expect "libquorvel1_${version}_amd64.deb" "$lib/libquorvel.so.1" "$lib/libquorvel.so.${version}" $(docs libquorvel1)
# shellcheck disable=SC2046
expect "libquorvel-dev_${version}_amd64.deb" usr/include/quorvel.h "$lib/libquorvel.so" \
    "$lib/cmake/quorvel/quorvelConfig.cmake" "$lib/cmake/quorvel/quorvelConfigVersion.cmake" \
    "$lib/cmake/quorvel/quorvelTargets.cmake" "$lib/cmake/quorvel/quorvelTargets-release.cmake" \
    "$lib/pkgconfig/quorvel.pc" $man3/quorvel.3.gz $man3/quorvel_get_json.3.gz \
    $man3/quorvel_last_error.3.gz $man3/quorvel_slot_count.3.gz \
    $man3/quorvel_total_mb.3.gz $man3/quorvel_version.3.gz usr/share/quorvel/schemas/report-1.schema.json \
    $(docs libquorvel-dev)
# shellcheck disable=SC2046
expect "python3-quorvel_${version}_all.deb" usr/lib/python3/dist-packages/quorvel/__init__.py \
    usr/lib/python3/dist-packages/quorvel/py.typed $(docs python3-quorvel)
# shellcheck disable=SC2046
expect "quorvel-tools_${version}_amd64.deb" usr/bin/quorvel usr/share/man/man1/quorvel.1.gz \
    usr/share/bash-completion/completions/quorvel \
    usr/lib/systemd/system/quorvel-textfile.service usr/lib/systemd/system/quorvel-textfile.timer \
    usr/lib/systemd/system/quorvel-tracing.service \
    usr/share/quorvel/prometheus/prometheus_alerts.yaml usr/share/quorvel/prometheus/prometheus_rules.yaml \
    usr/share/quorvel/prometheus/runbook.md \
    usr/share/quorvel/prometheus/mixin.libsonnet \
    usr/share/quorvel/prometheus/config.libsonnet \
    usr/share/quorvel/prometheus/rules.libsonnet \
    usr/share/quorvel/prometheus/alerts.libsonnet \
    usr/share/quorvel/prometheus/dashboards/dashboards.libsonnet \
    usr/share/quorvel/prometheus/dashboards/grafana.libsonnet \
    usr/share/quorvel/grafana/quorvel-fleet.json usr/share/quorvel/grafana/quorvel-machine.json \
    usr/share/quorvel/ansible/quorvel.fact usr/share/doc/quorvel-tools/runbook.md.gz \
    usr/share/quorvel/schemas/inventory-1.schema.json usr/share/quorvel/schemas/change-1.schema.json \
    usr/share/quorvel/schemas/fact-1.schema.json \
    $(docs quorvel-tools)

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
    *libquorvel*|*libsmartcols*) echo "FAIL: quorvel-tools depends on more than libc: $tools_depends"; fail=1 ;;
    libc6*) echo "ok: quorvel-tools depends on $tools_depends" ;;
    *) echo "FAIL: quorvel-tools Depends: $tools_depends"; fail=1 ;;
esac
[ "$(dpkg-deb -f "$dir/quorvel-tools_${version}_amd64.deb" Suggests 2>/dev/null)" = "prometheus-node-exporter, rasdaemon" ] ||
    { echo "FAIL: quorvel-tools does not suggest prometheus-node-exporter and rasdaemon"; fail=1; }
[ "$(dpkg-deb -f "$dir/quorvel-tools_${version}_amd64.deb" Recommends 2>/dev/null)" = "libssl3, libsqlite3-0" ] ||
    { echo "FAIL: quorvel-tools does not recommend the libraries it loads (libssl3, libsqlite3-0)"; fail=1; }
prefix=$(dpkg-deb --fsys-tarfile "$dir/libquorvel-dev_${version}_amd64.deb" | tar xO "./$lib/pkgconfig/quorvel.pc" | sed -n 's/^prefix=//p')
[ "$prefix" = /usr ] || { echo "FAIL: quorvel.pc prefix $prefix"; fail=1; }
if [ -f "$runtime" ]; then
    triggers=$(dpkg-deb --ctrl-tarfile "$runtime" | tar xO ./triggers 2>/dev/null | grep -v '^#' || true)
    [ "$triggers" = "activate-noawait ldconfig" ] || { echo "FAIL: triggers: '$triggers'"; fail=1; }
    if dpkg-deb --ctrl-tarfile "$runtime" | tar t | grep -Eq '^\./(postinst|postrm)$'; then
        echo "FAIL: libquorvel1 has maintainer scripts"; fail=1
    fi
    # The symbols file it ships is the tree's, and matches the library
    # exactly (-c4: no symbol new, gone or of another version).
    symbols=$(cd "$(dirname "$0")/../../packaging/debian/libquorvel1" && pwd)/symbols
    if ! dpkg-deb --ctrl-tarfile "$runtime" | tar xO ./symbols 2>/dev/null | cmp -s - "$symbols"; then
        echo "FAIL: libquorvel1 does not ship packaging/debian/libquorvel1/symbols"; fail=1
    fi
    unpacked=$(mktemp -d)
    dpkg-deb -x "$runtime" "$unpacked"
    if (cd "$unpacked" && dpkg-gensymbols -c4 -plibquorvel1 -v"$version" -P. -I"$symbols" -O/dev/null); then
        echo "ok: dpkg-gensymbols -c4 holds the library to its symbols file"
    else
        echo "FAIL: dpkg-gensymbols -c4: the library's symbols differ from packaging/debian/libquorvel1/symbols"; fail=1
    fi
    rm -rf "$unpacked"
fi
# The packages that leave things behind clean up after themselves: the
# container test runs the scripts.
for want in quorvel-tools:postinst quorvel-tools:prerm quorvel-tools:postrm python3-quorvel:prerm; do
    pkg=${want%%:*}
    script=${want#*:}
    deb=$(ls "$dir/${pkg}_${version}_"*.deb)
    dpkg-deb --ctrl-tarfile "$deb" | tar t | grep -qx "./$script" || { echo "FAIL: $pkg has no $script"; fail=1; }
done

if command -v lintian >/dev/null 2>&1; then
    # Root is warned that lintian would rather not run as root; nothing else may be said.
    report=$(lintian --tag-display-limit 0 "$dir"/*.deb 2>&1 | grep -v 'running with root privileges' || true)
    if [ -n "$report" ]; then
        echo "FAIL: lintian:"; echo "$report"; fail=1
    else
        echo "ok: lintian reports nothing on $(find "$dir" -maxdepth 1 -name '*.deb' | wc -l) packages"
    fi
else
    echo "FAIL: lintian not found (Debian: lintian)"; fail=1
fi
exit $fail
