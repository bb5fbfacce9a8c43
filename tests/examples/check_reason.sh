#!/bin/sh
# SPDX-License-Identifier: MIT
# The example program's first run on a machine without a table, and on one
# whose table only root may read: the reason a person needs, beside the
# library's own text.
#   check_reason.sh WITH_DMI_TABLE EXAMPLE TABLE RELEASE
set -u
with=$1 example=$2 table=$3 release=$4
status=0
check() {
    what=$1 expected=$2
    shift 2
    err=$("$with" "$@" "$example" 2>&1 >/dev/null)
    rc=$?
    [ "$rc" -eq 77 ] && { echo "$err"; exit 77; }
    case $err in
        *"$expected"*) echo "ok: $what: $err" ;;
        *) echo "FAIL: $what: expected '$expected' in: $err"; status=1 ;;
    esac
}
check "no table" "quorvel $release (interface 1.0.0): cannot read the memory slots: no SMBIOS table (library: cannot open DMI table (need root);" --none
check "unreadable table" "cannot read the memory slots: cannot open DMI table (need root)" --unreadable "$table"
exit $status
