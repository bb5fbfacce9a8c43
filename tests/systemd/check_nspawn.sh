#!/bin/sh
# SPDX-License-Identifier: MIT
# The units under real systemd: a Debian 12 tree made by debootstrap from
# the archive apt already uses, with the built packages and the node
# exporter installed, booted with systemd-nspawn. With a real table at the
# kernel's path (mode 0400, root's), quorvel-textfile.service must succeed
# and write the file (mode 0644, every slot, no temporary file left), the
# node exporter inside must serve every slot, the timer must be enabled and
# listed, and the live exposure score must be the README's. Booted again
# without a table, the unit must not fail, and the file must say why.
# Root only; leaves the host as it found it, also when a signal stops it at
# any point, its own cleanup included (only SIGKILL cannot be caught). Exit
# 77 (skip) where it cannot run.
#   check_nspawn.sh DEB_DIR TABLE README
set -eu
debs=$1 table=$2 readme=$3
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for t in debootstrap systemd-nspawn nsenter python3; do
    command -v $t >/dev/null 2>&1 || { echo "$t not found (Debian: debootstrap systemd-container util-linux python3)"; exit 77; }
done

# shellcheck source=tests/systemd/container.sh
. "$(dirname "$0")/container.sh"

make_tree
cp "$debs"/libquorvel1_*_amd64.deb "$debs"/quorvel-tools_*_amd64.deb "$debs"/python3-quorvel_*_all.deb "$root/tmp/"
step "installing the built packages and the node exporter"
in_background chroot "$root" sh -c 'apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    /tmp/libquorvel1_*_amd64.deb /tmp/quorvel-tools_*_amd64.deb /tmp/python3-quorvel_*_all.deb prometheus-node-exporter' >"$work/apt.log" 2>&1 ||
    { tail -20 "$work/apt.log"; fail "installing into the tree"; }
install -m 0400 -o root -g root "$table" "$work/DMI"

# A tracefs tree as the kernel shows it with quorvel's instance made: one
# event waits in it, and another instance the service must not see. It is
# mounted at /sys/kernel/tracing inside, once booted (nspawn's own binds
# below /sys do not show).
trace=$root/var/tmp/tracing
inst=$trace/instances/quorvel
mkdir -p "$trace/events/ras/mc_event" "$inst/events/ras/mc_event" "$inst/per_cpu/cpu0" "$trace/instances/other"
printf '7 (expanded: 1408)\n' >"$inst/buffer_size_kb"
printf '[local] global boot\n' >"$inst/trace_clock"
printf '1\n' >"$inst/tracing_on"
printf '0\n' >"$inst/events/ras/mc_event/enable"
printf 'overrun: 2\ndropped events: 0\n' >"$inst/per_cpu/cpu0/stats"
printf '%s\n' "     kworker/0:1-12      [000] d.h1.   100.000000: mc_event: 1 Corrected error: memory read error on DIMM_X (mc:0 location:0:0:-1 address:0x00001000 grain:32 syndrome:0x00000000 err_code:0x0000:0x009f ProcessorSocketId:0x0 MemoryControllerId:0x0 PhysicalRankId:0x0 Row:0x10 Column:0x8 Bank:0x1 BankGroup:0x0)" >"$inst/trace_pipe"
: >"$trace/trace"

step "boot with a table"
boot "$work/DMI"
inside mount --bind /var/tmp/tracing /sys/kernel/tracing || fail "cannot mount the tracefs tree inside"
# The package enabled the timer as it was installed, and it runs.
[ "$(inside systemctl is-enabled quorvel-textfile.timer)" = enabled ] || fail "the install did not enable the timer"
[ "$(inside systemctl is-active quorvel-textfile.timer)" = active ] || fail "the timer is not active after boot"
echo "the install enabled the timer, and it is active"
[ "$(inside stat -c '%a %U' /sys/firmware/dmi/tables/DMI)" = "400 root" ] || fail "the table is not mode 0400, root's"
inside systemctl start quorvel-textfile.service || true
result=$(inside systemctl show -p Result -p ExecMainStatus quorvel-textfile.service | tr '\n' ' ')
[ "$result" = "Result=success ExecMainStatus=0 " ] || { inside journalctl -u quorvel-textfile.service --no-pager | tail; fail "the service: $result"; }
[ "$(inside stat -c '%a' "$prom")" = 644 ] || fail "the file's mode is $(inside stat -c '%a' "$prom")"
left=$(inside ls -A /var/lib/prometheus/node-exporter)
[ "$left" = quorvel.prom ] || fail "the textfile directory holds: $left"
inside cat "$prom" >"$work/written.prom"
grep -qx 'quorvel_memory_table_read_success 1' "$work/written.prom" || fail "the table was not read"
echo "the service succeeded and wrote $prom, mode 0644, nothing else"
# The unsandboxed step set the instance up; the run drained it.
[ "$(cat "$inst/buffer_size_kb") $(cat "$inst/trace_clock") $(cat "$inst/events/ras/mc_event/enable")" = "2048 boot 1" ] ||
    { inside journalctl -u quorvel-textfile.service --no-pager | tail; inside systemctl show -p ExecStartPre quorvel-textfile.service; inside quorvel --tracing; echo "rc $?"; fail "the instance was not set up: $(cat "$inst/buffer_size_kb" "$inst/trace_clock")"; }
if ! grep -qx 'quorvel_memory_events_source_info{source="tracefs"} 1' "$work/written.prom" ||
    ! grep -qx 'quorvel_memory_events_total 1' "$work/written.prom" ||
    ! grep -qx 'quorvel_memory_events_lost_total 2' "$work/written.prom"; then
    grep '^quorvel_memory_events' "$work/written.prom"
    fail "the run did not drain the trace instance"
fi
echo "the service set quorvel's trace instance up and drained its event, with the kernel's lost count"
# What the service sees, in its own sandbox: of /var/lib and /sys/kernel
# only what it reads or writes, and its trace instance read-only.
inside mkdir -p /etc/systemd/system/quorvel-textfile.service.d
inside sh -c 'cat >/etc/systemd/system/quorvel-textfile.service.d/look.conf' <<'UNIT'
[Service]
ExecStartPre=
ExecStart=
ExecStart=/bin/sh -c 'echo $$(ls -A /var/lib) / $$(ls -A /sys/kernel) / $$(ls -A /sys/kernel/tracing) / $$(ls -A /sys/kernel/tracing/instances); if (echo 0 >/sys/kernel/tracing/instances/quorvel/tracing_on) 2>/dev/null; then echo writable; else echo read-only; fi'
StandardOutput=truncate:/run/quorvel-look
UNIT
inside systemctl daemon-reload
inside systemctl start quorvel-textfile.service || true
seen=$(inside cat /run/quorvel-look | tr '\n' ' ')
inside rm -rf /etc/systemd/system/quorvel-textfile.service.d /run/quorvel-look
inside systemctl daemon-reload
[ "$seen" = "prometheus quorvel / tracing / instances / quorvel read-only " ] || fail "the service sees: $seen"
echo "the service sees of /var/lib and /sys/kernel only its own: $seen"
# The first run accepted what is fitted, in a state folder root's alone.
grep -q '^quorvel_memory_accepted_modules [1-9]' "$work/written.prom" || fail "the metrics carry no accepted inventory"
[ "$(inside stat -c '%a %U' /var/lib/quorvel)" = "700 root" ] || fail "the state folder is $(inside stat -c '%a %U' /var/lib/quorvel)"
[ "$(inside stat -c '%a' /var/lib/quorvel/accepted.json)" = 600 ] || fail "the state file is not mode 0600"
inside quorvel --changes | grep -q '  accepted  first run' || fail "the log holds no first acceptance"
echo "the first run accepted the inventory into /var/lib/quorvel, mode 0700"
inside journalctl -u quorvel-textfile.service --no-pager | grep -q 'quorvel: accepted: first run' ||
    fail "the journal does not say the inventory was accepted"
# A look at the machine reads the timer's state, and leaves it as it was.
inside cat /var/lib/quorvel/accepted.json /var/lib/quorvel/changes.jsonl >"$work/state.before"
inside quorvel --inventory | grep -q '"state":{"accepted_at":' || fail "--inventory does not read the timer's state"
inside quorvel >/dev/null
inside cat /var/lib/quorvel/accepted.json /var/lib/quorvel/changes.jsonl | cmp -s - "$work/state.before" ||
    fail "a look at the machine changed its state"
echo "the journal tells the acceptance; --inventory reads the timer's state and leaves it as it was"

# The node exporter inside serves every slot of the file.
python3 - "$leader" "$work/written.prom" <<'PY' || fail "the node exporter does not serve every slot"
import re, subprocess, sys, time
def slots(text):
    # (index, slot) of each size series, in whatever order its labels come:
    # the node exporter sorts them.
    out = []
    for labels in re.findall(r'^quorvel_memory_module_size_bytes\{(.*)\} ', text, re.M):
        ls = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', labels))
        out.append((ls.get("index"), ls.get("slot")))
    return sorted(out)
want = slots(open(sys.argv[2]).read())
deadline = time.monotonic() + 60
while True:
    r = subprocess.run(["nsenter", "-t", sys.argv[1], "-n", sys.executable, "-c",
                        "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:9100/metrics', timeout=5).read().decode())"],
                       capture_output=True, text=True)
    got = slots(r.stdout) if r.returncode == 0 else []
    if got == want and want:
        print(f"the node exporter inside serves all {len(want)} slots")
        break
    if time.monotonic() > deadline:
        print("served:", got, "written:", want, r.stderr[-500:])
        sys.exit(1)
    time.sleep(0.5)
PY

inside systemctl enable --now quorvel-textfile.timer >/dev/null 2>&1
[ "$(inside systemctl is-enabled quorvel-textfile.timer)" = enabled ] || fail "the timer is not enabled"
inside systemctl list-timers --all --no-pager | grep -q 'quorvel-textfile.timer' || fail "the timer is not listed"
echo "the timer is enabled and listed"
score=$(inside systemd-analyze security --no-pager quorvel-textfile.service 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
quoted=$(sed -n 's/.*rates its exposure \([0-9.]*\).*/\1/p' "$readme" | head -1)
if [ -z "$score" ] || [ "$score" != "$quoted" ]; then fail "live exposure $score, the README says $quoted"; fi
echo "live exposure: $score, as the README says"
stop_container

step "boot without a table"
rm -f "$root$prom"
rm -rf "$trace"
boot
inside systemctl start quorvel-textfile.service || true
result=$(inside systemctl show -p Result -p ExecMainStatus quorvel-textfile.service | tr '\n' ' ')
[ "$result" = "Result=success ExecMainStatus=3 " ] || fail "the service without a table: $result"
[ "$(inside systemctl is-failed quorvel-textfile.service || true)" != failed ] || fail "the unit failed"
inside cat "$prom" >"$work/none.prom"
if ! grep -qx 'quorvel_memory_table_read_success 0' "$work/none.prom" ||
    ! grep -qx 'quorvel_memory_table_read_error_info{reason="no SMBIOS table"} 1' "$work/none.prom"; then
    cat "$work/none.prom"
    fail "the file does not say why"
fi
echo "without a table the unit does not fail, and the file says: no SMBIOS table"

# Without the node exporter's folder the unit is skipped, never failed.
inside rm -rf /var/lib/prometheus/node-exporter
inside systemctl start quorvel-textfile.service || true
[ "$(inside systemctl show -p ConditionResult --value quorvel-textfile.service)" = no ] ||
    fail "the unit ran without the node exporter's folder"
[ "$(inside systemctl is-failed quorvel-textfile.service || true)" != failed ] || fail "the unit failed without the folder"
inside mkdir -p /var/lib/prometheus/node-exporter
echo "without the node exporter's folder the unit is skipped, not failed"

# Purged, the package leaves neither the metrics file, which the node
# exporter would serve for ever, nor the timer's enablement, nor the state,
# nor the trace instance;
# the Python module leaves no byte code.
inside env -u PYTHONDONTWRITEBYTECODE /usr/bin/python3 -c 'import quorvel' || fail "the Python module does not import"
inside test -d /usr/lib/python3/dist-packages/quorvel/__pycache__ || fail "importing as root made no byte code"
inside env DEBIAN_FRONTEND=noninteractive dpkg --purge python3-quorvel >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "purging python3-quorvel"; }
! inside test -e /usr/lib/python3/dist-packages/quorvel || fail "the purge left $(inside find /usr/lib/python3/dist-packages/quorvel)"
inside systemctl enable --now quorvel-textfile.timer >/dev/null 2>&1
inside systemctl start quorvel-textfile.service || true
inside test -e "$prom" || fail "no metrics file before the purge"
# A trace instance stands there, empty as the kernel's rmdir wants it.
mkdir -p "$trace/instances/quorvel"
inside mount --bind /var/tmp/tracing /sys/kernel/tracing || fail "cannot mount the tracefs tree inside"
inside env DEBIAN_FRONTEND=noninteractive dpkg --purge quorvel-tools >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "purging quorvel-tools"; }
! inside test -e "$prom" || fail "the purge left $prom"
! [ -e "$trace/instances/quorvel" ] || fail "the purge left the trace instance"
! inside test -e /var/lib/quorvel || fail "the purge left the state folder"
left=$(inside sh -c 'ls /etc/systemd/system/*.wants/ 2>/dev/null | grep quorvel || true')
[ -z "$left" ] || fail "the purge left the timer enabled: $left"
if inside systemctl list-timers --all --no-pager | grep -q quorvel; then
    inside systemctl list-timers --all --no-pager
    inside systemctl status quorvel-textfile.timer --no-pager || true
    fail "the purge left the timer loaded"
fi
echo "purged, the packages leave no metrics file, no state, no trace instance, no byte code and no enabled timer"
stop_container
echo "== the units passed under systemd"
