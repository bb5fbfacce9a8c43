#!/bin/sh
# SPDX-License-Identifier: MIT
# An upgrade as a machine of a fleet goes through it, under real systemd:
# the previous release's packages (built from the commit that
# packaging/previous-release names) installed in a booted Debian 12
# container, its timer run, then this tree's packages installed over them
# with the README's upgrade line. All four packages must then have the new
# version, the timer must be enabled and running at its new period, the
# first run must accept the inventory without a change, and the textfile
# must be replaced, not doubled. A module pulled under the previous release
# stays reported through the upgrade; one pulled under this release is
# reported; a downgrade to the previous release and an upgrade back lose
# nothing (the state, the difference, the alert) and leave nothing behind.
# A Prometheus in the container's network, with the mixin that quorvel-tools
# installs (its `for` shortened), scrapes the node exporter throughout:
# exactly the alert of each step fires, and nothing once the module is
# back. The previous release with its timer left off, upgraded, keeps it
# off and makes no state. Root only; exit 77 (skip) where it cannot run.
#   check_upgrade.sh DEB_DIR TABLE SOURCE_DIR
set -eu
debs=$(cd "$1" && pwd) table=$2 source=$(cd "$3" && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for t in debootstrap systemd-nspawn nsenter python3 git prometheus jsonnet; do
    command -v $t >/dev/null 2>&1 ||
        { echo "$t not found (Debian: debootstrap systemd-container util-linux python3 git prometheus jsonnet)"; exit 77; }
done
previous=$(sed -n 's/^\([0-9a-f]\{7,40\}\)\b.*/\1/p' "$source/packaging/previous-release" | head -1)
[ -n "$previous" ] || { echo "packaging/previous-release names no commit"; exit 1; }

# shellcheck source=tests/systemd/container.sh
. "$(dirname "$0")/container.sh"

step "building the previous release's packages, from $previous"
mkdir "$work/previous"
git -C "$source" archive "$previous" | tar -x -C "$work/previous" || fail "no commit $previous in $source"
(cd "$work/previous" && in_background cmake --workflow --preset deb) >"$work/previous.log" 2>&1 ||
    { tail -30 "$work/previous.log"; fail "the previous release's packages did not build"; }
old_version=$(dpkg-deb -f "$work/previous/build/release/"quorvel-tools_*_amd64.deb Version)
new_version=$(dpkg-deb -f "$debs"/quorvel-tools_*_amd64.deb Version)
dpkg --compare-versions "$new_version" gt "$old_version" || fail "$new_version is not newer than $old_version"
echo "the previous release is $old_version, this tree's $new_version"

make_tree
mkdir -p "$root/root/old" "$root/root/new"
cp "$work/previous/build/release/"*.deb "$root/root/old/"
cp "$debs"/*.deb "$root/root/new/"
step "installing the previous release and the node exporter"
in_background chroot "$root" sh -c 'apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends /root/old/*.deb prometheus-node-exporter' >"$work/apt.log" 2>&1 ||
    { tail -20 "$work/apt.log"; fail "installing the previous release"; }
install -m 0400 -o root -g root "$table" "$work/DMI"
cp "$work/DMI" "$work/whole.dmi"

# The mixin quorvel-tools installs, every `for` a second, rendered as a
# deployment renders its own.
dpkg-deb -x "$debs"/quorvel-tools_*_amd64.deb "$work/tools"
mixin=$work/tools/usr/share/quorvel/prometheus
for kind in Alerts Rules; do
    jsonnet -S -J "$mixin" -e "local m = import 'mixin.libsonnet'; std.manifestYamlDoc((m + { _config+:: {
        [k]: '1s' for k in std.objectFields(m._config) if std.endsWith(k, 'For') } }).prometheus$kind)" \
        >"$work/prometheus_$kind.yaml" || fail "rendering the installed mixin"
done
cat >"$work/prometheus.yml" <<EOF
{"global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
 "rule_files": ["$work/prometheus_Alerts.yaml", "$work/prometheus_Rules.yaml"],
 "scrape_configs": [{"job_name": "node", "static_configs": [{"targets": ["127.0.0.1:9100"]}]}]}
EOF

# shellcheck disable=SC2016 # dpkg-query's own format
versions() { inside dpkg-query -W -f '${Version} ' libquorvel1 libquorvel-dev python3-quorvel quorvel-tools; }
apt_inside() {  # apt_inside FOLDER: its packages, offline (every dependency is installed already)
    inside sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --allow-downgrades \
        $1/*.deb" >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; fail "apt-get install $1/*.deb"; }
}
run_timer() {
    inside systemctl start quorvel-textfile.service || true
    result=$(inside systemctl show -p Result --value quorvel-textfile.service)
    [ "$result" = success ] || { inside journalctl -u quorvel-textfile.service --no-pager | tail; fail "the service: $result"; }
}
query() {  # query PROMQL: the result's series, a JSON list, from the Prometheus beside the container
    nsenter -t "$leader" -n python3 -c '
import json, sys, urllib.parse, urllib.request
url = "http://127.0.0.1:9090/api/v1/query?" + urllib.parse.urlencode({"query": sys.argv[1]})
print(json.dumps(sorted(r["metric"].get("alertname", "") + " " + r["metric"].get("index", "")
                        for r in json.load(urllib.request.urlopen(url, timeout=5))["data"]["result"])))' "$1"
}
# Waits until the firing alerts are `want` (a JSON list of "name index"),
# then holds for a few evaluations.
alerts_are() {
    want=$1 what=$2 i=0
    while [ $i -lt 60 ]; do
        got=$(query 'ALERTS{alertstate="firing"}' 2>/dev/null || echo '?')
        if [ "$got" = "$want" ]; then
            sleep 5
            got=$(query 'ALERTS{alertstate="firing"}')
            [ "$got" = "$want" ] || fail "$what: the alerts became $got"
            echo "$what: firing $got"
            return 0
        fi
        sleep 1
        i=$((i + 1))
    done
    fail "$what: firing $got, not $want"
}

step "boot with the previous release"
boot "$work/DMI"
[ "$(versions)" = "$old_version $old_version $old_version $old_version " ] || fail "installed: $(versions)"
# 1.0.0's package left the timer to the operator, as its README said.
inside systemctl enable --now quorvel-textfile.timer >/dev/null 2>&1 || fail "enabling the previous release's timer"
run_timer
inside test -s "$prom" || fail "the previous release wrote no $prom"
nsenter -t "$leader" -n prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --web.listen-address=127.0.0.1:9090 >"$work/prometheus.log" 2>&1 &
helpers="$helpers $!"
i=0
until [ "$(query 'quorvel_memory_table_read_success == 1' 2>/dev/null)" = '[" "]' ]; do
    [ $i -lt 120 ] || { tail -20 "$work/prometheus.log"; fail "Prometheus does not scrape the container's node exporter"; }
    sleep 1
    i=$((i + 1))
done
alerts_are '[]' "the previous release"

# The module of a slot made empty, or put back, in place: the container
# binds the file.
pull() {
    PYTHONPATH="$source/tests/support" python3 - "$work/whole.dmi" "$work/DMI" <<'PY'
import sys
import smbios_testing
whole = open(sys.argv[1], "rb").read()
fitted = next(i for i, (_, s) in enumerate(smbios_testing.memory_devices(whole)[0]) if s == "fitted")
with open(sys.argv[2], "r+b") as f:
    f.write(smbios_testing.with_module(whole, fitted, size_mb=0))
    f.truncate()
print(fitted)
PY
}
put_back() { cat "$work/whole.dmi" >"$work/DMI"; }
# The README's upgrade line, as an operator pastes it, on the packages of
# this tree.
upgrade_line=$(sed -n 's|^sudo \(apt-get install --only-upgrade .*\)\./build/release/\*\.deb$|\1|p' "$source/README.md")
[ -n "$upgrade_line" ] || fail "the README gives no upgrade line"
upgrade() {
    inside sh -c "DEBIAN_FRONTEND=noninteractive $upgrade_line -y -q /root/new/*.deb" >"$work/apt.log" 2>&1 ||
        { tail -20 "$work/apt.log"; fail "the README's upgrade: $upgrade_line"; }
}

step "a module pulled under the previous release"
pulled=$(pull)
run_timer
alerts_are "[\"QuorvelMemoryModuleMissingWithoutState $pulled\"]" "a module pulled under the previous release"

step "upgrade with the README's line"
upgrade
[ "$(versions)" = "$new_version $new_version $new_version $new_version " ] || fail "after the upgrade: $(versions)"
[ "$(inside systemctl is-enabled quorvel-textfile.timer)" = enabled ] || fail "the upgrade disabled the timer"
[ "$(inside systemctl is-active quorvel-textfile.timer)" = active ] || fail "the timer does not run after the upgrade"
period=$(inside systemctl show -p TimersMonotonic --value quorvel-textfile.timer)
case $period in *"OnUnitActiveUSec=5min"*) ;; *) fail "the timer's period after the upgrade: $period" ;; esac
echo "all four packages are $new_version; the timer is enabled and runs every 5 minutes"
run_timer
log=$(inside quorvel --changes)
[ "$(printf '%s\n' "$log" | awk -F'  ' '{print $2 " " $3}')" = "accepted first run" ] ||
    fail "the first run after the upgrade logged: $log"
inside grep -q '^quorvel_memory_accepted_modules [1-9]' "$prom" || fail "the first run accepted nothing"
! inside grep -q '^quorvel_memory_module_change' "$prom" || fail "the first run after the upgrade reports a change"
[ "$(inside ls -A /var/lib/prometheus/node-exporter)" = quorvel.prom ] ||
    fail "the textfile folder holds: $(inside ls -A /var/lib/prometheus/node-exporter)"
echo "the first run accepted the inventory without a change, and replaced the textfile"
# Its first run accepted what is fitted, the empty slot among it: the
# module missing since before stays reported.
alerts_are "[\"QuorvelMemoryModuleMissingWithoutState $pulled\"]" "through the upgrade, the module still missing"

step "the module back, then pulled under this release"
put_back
run_timer
# Its alert ends. The module is growth, accepted on its own, which the
# container's kernel (the host's) cannot count: the share of the modules it
# counts fell, as it would for a module that failed at boot; accepted.
alerts_are '["QuorvelMemoryKernelShareFell "]' "the module back, beyond what the kernel counts"
inside quorvel --accept >/dev/null
run_timer
alerts_are '[]' "the module back, and accepted"
pulled=$(pull)
run_timer
inside grep -q "^quorvel_memory_module_change{.*index=\"$pulled\".*change=\"missing\"" "$prom" ||
    inside grep -q "^quorvel_memory_module_change{.*change=\"missing\".*index=\"$pulled\"" "$prom" ||
    fail "the pulled module of slot $pulled is not reported: $(inside grep module_change "$prom")"
inside quorvel --changes | grep -q '  seen  missing  ' || fail "the log does not tell the pulled module"
alerts_are "[\"QuorvelMemoryModuleMissing $pulled\"]" "a module pulled"

step "downgrade to the previous release, and upgrade again"
apt_inside /root/old
[ "$(versions)" = "$old_version $old_version $old_version $old_version " ] || fail "after the downgrade: $(versions)"
[ "$(inside systemctl is-enabled quorvel-textfile.timer)" = enabled ] || fail "the downgrade disabled the timer"
run_timer
inside test -s /var/lib/quorvel/accepted.json || fail "the downgrade lost the accepted inventory"
# The previous release keeps no state: what the state said stays reported.
alerts_are "[\"QuorvelMemoryModuleMissingWithoutState $pulled\"]" "the downgrade, the module still missing"
upgrade
[ "$(versions)" = "$new_version $new_version $new_version $new_version " ] || fail "after the upgrade again: $(versions)"
run_timer
inside grep -q 'change="missing"' "$prom" || fail "the upgrade again lost the pulled module's difference"
alerts_are "[\"QuorvelMemoryModuleMissing $pulled\"]" "upgraded again, the module missing once"
[ "$(inside ls -A /var/lib/prometheus/node-exporter)" = quorvel.prom ] ||
    fail "the textfile folder holds: $(inside ls -A /var/lib/prometheus/node-exporter)"
[ "$(inside ls -A /var/lib/quorvel | tr '\n' ' ')" = "accepted.json changes.jsonl lock " ] ||
    fail "the state folder holds: $(inside ls -A /var/lib/quorvel | tr '\n' ' ')"
# Every file of quorvel's folders belongs to an installed package.
for f in $(inside find /usr/share/quorvel /usr/share/doc/quorvel-tools /usr/lib/systemd/system -path '*quorvel*' \
        -type f); do
    inside dpkg -S "$f" >/dev/null 2>&1 || fail "$f belongs to no package after the downgrade and the upgrade"
done
echo "the state and the difference carry on; nothing is left behind"

step "the module back"
put_back
run_timer
! inside grep -q '^quorvel_memory_module_change' "$prom" || fail "the module back, a change still stands"
alerts_are '[]' "the module back"

step "the previous release with its timer left off, upgraded"
inside sh -c 'DEBIAN_FRONTEND=noninteractive dpkg --purge python3-quorvel libquorvel-dev quorvel-tools libquorvel1' \
    >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purging the packages"; }
apt_inside /root/old
[ "$(inside systemctl is-enabled quorvel-textfile.timer 2>/dev/null || true)" = disabled ] ||
    fail "the previous release's timer is not off"
upgrade
[ "$(versions)" = "$new_version $new_version $new_version $new_version " ] || fail "after the upgrade: $(versions)"
[ "$(inside systemctl is-enabled quorvel-textfile.timer 2>/dev/null || true)" = disabled ] ||
    fail "the upgrade enabled the timer the operator left off"
[ "$(inside systemctl is-active quorvel-textfile.timer 2>/dev/null || true)" = inactive ] ||
    fail "the upgrade started the timer the operator left off"
! inside test -e /var/lib/quorvel || fail "the upgrade made a state the operator did not choose"
echo "a timer left off under the previous release stays off, and no state is made"
stop_container
echo "== the upgrade passed under systemd"
