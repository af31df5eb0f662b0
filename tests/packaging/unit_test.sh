#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# unit_test.sh CMAKE BUILD_DIR WORK_DIR
#
# Installs the build into a fresh prefix below WORK_DIR, as an operator would
# with "cmake --install --prefix", and checks the systemd unit it installed:
# ExecStart names the binary under that prefix, "systemd-analyze verify"
# accepts the unit (which also runs "man" on its Documentation= page, here
# the installed one), and its exposure rated by "systemd-analyze security" is
# below 5.0.
set -euo pipefail

cmake=$1
build=$2
work=$3
prefix=$work/prefix
unit=brisklet-supervisor.service

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
installed=$prefix/lib/systemd/system/$unit

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

grep -qxF "ExecStart=$prefix/sbin/brisklet-supervisor --executable \${BRISKLET_EXECUTABLE} --workarea \${BRISKLET_WORKAREA} --server-count \${BRISKLET_SERVER_COUNT} \$BRISKLET_OPTIONS" "$installed" ||
  fail "ExecStart does not name $prefix/sbin/brisklet-supervisor: $(grep ExecStart= "$installed")"
grep -qx 'Type=exec' "$installed" || fail "the unit is not of Type=exec"

MANPATH=$prefix/share/man systemd-analyze verify "$installed" || fail "systemd-analyze verify"

# --threshold counts tenths: 49 accepts an exposure of 4.9 and refuses 5.0.
report=$(systemd-analyze security --offline=true --threshold=49 "$installed" 2>&1) || fail "exposure 5.0 or more"
echo "$report" | grep 'Overall exposure level'

[ "$failures" -eq 0 ]
