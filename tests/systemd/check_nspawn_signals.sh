#!/bin/sh
# SPDX-License-Identifier: MIT
# check_nspawn.sh leaves the host as it found it whenever a signal stops
# it: during debootstrap, during the install into the tree, with the
# container booted, and during its own cleanup (a second signal then). Each
# run must end, leave no /var/tmp/quorvel-nspawn.* folder, no mount below
# one and no /run/systemd/nspawn it made. Root only; exit 77 (skip) where
# the container test itself cannot run.
#   check_nspawn_signals.sh DEB_DIR TABLE README
set -eu
here=$(dirname "$0")
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
for t in debootstrap systemd-nspawn nsenter python3; do
    command -v $t >/dev/null 2>&1 || { echo "$t not found"; exit 77; }
done
log=$(mktemp)
trap 'rm -f "$log"' EXIT
had_run_nspawn=false
tries=0
[ -e /run/systemd/nspawn ] && had_run_nspawn=true

# Runs the container test, waits for the line `at` in its output, sends
# `sig`; with `then`, waits for the cleanup to begin and sends `then` too.
interrupt() {
    at=$1 sig=$2 then=$3
    shift 3
    : >"$log"
    sh "$here/check_nspawn.sh" "$@" >"$log" 2>&1 &
    pid=$!
    i=0
    until grep -q "^== $at" "$log"; do
        kill -0 "$pid" 2>/dev/null || { cat "$log"; echo "FAIL: it ended before '$at'"; exit 1; }
        [ $i -lt 3000 ] || { kill -9 "$pid"; echo "FAIL: no '$at' in 300 s"; exit 1; }
        sleep 0.1
        i=$((i + 1))
    done
    # A moment inside the step, so that it has work under way. A short
    # step (a booted container that finds no table) may be over by then:
    # the run is tried again, up to three times.
    sleep 0.5
    if ! kill -s "$sig" "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null || true
        tries=$((tries + 1))
        [ "$tries" -lt 3 ] || { tail -5 "$log"; echo "FAIL: three runs passed '$at' before $sig reached them"; exit 1; }
        echo "the run passed '$at' before $sig reached it: again"
        interrupt "$at" "$sig" "$then" "$@"
        return
    fi
    tries=0
    if [ -n "$then" ]; then
        i=0
        until grep -q '^== cleaning up' "$log" || [ $i -ge 600 ]; do sleep 0.05; i=$((i + 1)); done
        kill -s "$then" "$pid" 2>/dev/null || true
    fi
    i=0
    while kill -0 "$pid" 2>/dev/null; do
        [ $i -lt 1200 ] || { kill -9 "$pid"; echo "FAIL: still running 120 s after $sig at '$at'"; exit 1; }
        sleep 0.1
        i=$((i + 1))
    done
    wait "$pid" 2>/dev/null || true
    left=$(find /var/tmp -maxdepth 1 -name 'quorvel-nspawn.*' 2>/dev/null)
    mounted=$(grep -c ' /var/tmp/quorvel-nspawn\.' /proc/self/mounts || true)
    if [ -n "$left" ] || [ "$mounted" != 0 ]; then
        tail -5 "$log"
        echo "FAIL: after $sig at '$at'${then:+ and $then in the cleanup}: left $left, $mounted mounts"
        exit 1
    fi
    if ! $had_run_nspawn && [ -e /run/systemd/nspawn ]; then
        echo "FAIL: after $sig at '$at': /run/systemd/nspawn left behind"
        exit 1
    fi
    echo "ok: $sig at '$at'${then:+, then $then during the cleanup}: nothing left"
}

# Nothing of an earlier run may be taken for this one's.
if [ -n "$(find /var/tmp -maxdepth 1 -name 'quorvel-nspawn.*')" ]; then
    echo "FAIL: /var/tmp already holds a quorvel-nspawn folder"
    exit 1
fi
interrupt "debootstrap" TERM "" "$@"
interrupt "installing" INT "" "$@"
interrupt "boot with a table" TERM INT "$@"
interrupt "boot without a table" HUP TERM "$@"
echo "== the container test cleaned up after every signal"
