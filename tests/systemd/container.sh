#!/bin/sh
# SPDX-License-Identifier: MIT
# What the container tests share, sourced by each: the archive apt uses,
# a work folder under /var/tmp and its cleanup whatever stops the test, long
# steps that a signal stops at once, and a Debian 12 tree booted under
# systemd-nspawn with a table at the kernel's path. The test sets `root`
# to its tree below $work before it boots.
# The archive apt uses here, for bookworm's main.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) bookworm .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

work=$(mktemp -d /var/tmp/quorvel-nspawn.XXXXXX)
root=$work/root
cg=quorvel-nspawn-$$
made_run_nspawn=false
[ -e /run/systemd/nspawn ] || made_run_nspawn=true
nspawn_pid=

child=

stop_container() {
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        leader=$(pgrep -P "$nspawn_pid" | head -1 || true)
        if [ -z "$leader" ] || ! nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1; then
            kill "$nspawn_pid" 2>/dev/null || true
        fi
        i=0
        while kill -0 "$nspawn_pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
        kill -9 "$nspawn_pid" 2>/dev/null || true
    fi
    nspawn_pid=
}
# Every mount point below the work folder, deepest first.
mounts_below() {
    awk -v w="$work" '$2 == w || index($2, w "/") == 1 {print $2}' /proc/self/mounts | sort -r
}
# Processes of the test's own to stop first (a Prometheus beside the
# container, say), by their pids.
helpers=
cleanup() {
    # Nothing may stop the cleanup half way: a second signal waits for it.
    trap '' INT TERM HUP
    set +e
    echo "== cleaning up"
    for p in $helpers; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    if [ -n "$child" ]; then
        # The step and everything it started (dpkg, apt's methods).
        kill -TERM -- "-$child" 2>/dev/null
        wait "$child" 2>/dev/null
        kill -KILL -- "-$child" 2>/dev/null
    fi
    stop_container
    # debootstrap and chroot leave /proc and /sys mounted in the tree when
    # they are stopped; they must go before the tree can.
    for m in $(mounts_below); do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
    # The container's cgroups, depth first, in every hierarchy.
    for h in /sys/fs/cgroup/*/ /sys/fs/cgroup/; do
        [ -d "$h$cg" ] && find "$h$cg" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    if $made_run_nspawn; then rm -rf /run/systemd/nspawn; fi
    if [ -z "$(mounts_below)" ]; then
        rm -rf "$work"
    else
        echo "cannot unmount, left in place: $(mounts_below | tr '\n' ' ')"
    fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Long steps run in the background, in a process group of their own, and
# are waited for, so that a signal is acted on at once rather than when the
# step ends, and the cleanup can stop the whole step.
in_background() {
    setsid "$@" &
    child=$!
    rc=0
    wait "$child" || rc=$?
    child=
    return $rc
}

step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }


# A Debian 12 tree with systemd (minbase), and the archive's packages named.
make_tree() {
    step "debootstrap bookworm (minbase) from $mirror"
    in_background debootstrap --variant=minbase --include=systemd,systemd-sysv bookworm "$root" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
}

# Boots the tree; with an argument, that file is the firmware table.
# `more_binds` holds more of nspawn's --bind options, if any.
more_binds=
boot() {
    bind=
    [ $# -gt 0 ] && bind="--bind-ro=$1:/sys/firmware/dmi/tables/DMI"
    # On a cgroup v1 host nspawn must start in a subtree of its own: the
    # shell that becomes nspawn moves itself there first.
    cgdir=
    for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
        if [ -e "$h/cgroup.procs" ]; then cgdir=$h/$cg; break; fi
    done
    # shellcheck disable=SC2086
    sh -c 'if [ -n "$1" ]; then mkdir -p "$1" && echo $$ >"$1/cgroup.procs"; fi; shift; exec systemd-nspawn "$@"' \
        sh "$cgdir" --boot --register=no --keep-unit --private-network --console=passive \
        -D "$root" --tmpfs=/sys/firmware $bind $more_binds >"$work/nspawn.log" 2>&1 &
    nspawn_pid=$!
    i=0
    leader=
    while [ $i -lt 600 ]; do
        leader=$(pgrep -P "$nspawn_pid" 2>/dev/null | head -1 || true)
        if [ -n "$leader" ]; then
            state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
            case $state in running|degraded) return 0 ;; esac
        fi
        kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/nspawn.log"; fail "the container stopped"; }
        sleep 0.2
        i=$((i + 1))
    done
    cat "$work/nspawn.log"
    fail "the container did not boot in 120 s"
}
inside() { nsenter -t "$leader" -a "$@"; }
# shellcheck disable=SC2034 # for the tests that source this
prom=/var/lib/prometheus/node-exporter/quorvel.prom
