#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# unit_test.sh CMAKE BUILD_DIR WORK_DIR
#
# Installs the build into a fresh prefix below WORK_DIR, as an operator would
# with "cmake --install --prefix", and checks the systemd unit it installed:
# ExecStart names the binary under that prefix, "systemd-analyze verify"
# accepts the unit (which also runs "man" on its Documentation= page, here
# the installed one), and its exposure rated by "systemd-analyze security" is
# at most 2.0. The installed man page carries the date of the build
# (SOURCE_DATE_EPOCH here) and the project's version, never a date by hand.
set -euo pipefail

cmake=$1
build=$2
work=$3
prefix=$work/prefix
unit=brisklet-supervisor.service

rm -rf "$work"
mkdir -p "$work"
# 1700000000 is 2023-11-14.
SOURCE_DATE_EPOCH=1700000000 "$cmake" --install "$build" --prefix "$prefix" >/dev/null
installed=$prefix/lib/systemd/system/$unit

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

grep -qxF "ExecStart=$prefix/sbin/brisklet-supervisor --executable \${BRISKLET_EXECUTABLE} --workarea \${BRISKLET_WORKAREA} --server-count \${BRISKLET_SERVER_COUNT} --metrics-file \${BRISKLET_METRICS_FILE} \$BRISKLET_OPTIONS" "$installed" ||
  fail "ExecStart does not name $prefix/sbin/brisklet-supervisor: $(grep ExecStart= "$installed")"
grep -qx 'Type=notify' "$installed" || fail "the unit is not of Type=notify"

MANPATH=$prefix/share/man systemd-analyze verify "$installed" || fail "systemd-analyze verify"

version=$(sed -n 's/^project(brisklet VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
heading=$(grep '^\.TH ' "$prefix/share/man/man8/brisklet-supervisor.8")
[ "$heading" = ".TH BRISKLET-SUPERVISOR 8 2023-11-14 \"brisklet $version\" \"System Administration\"" ] ||
  fail "the man page's heading is not of the build: $heading"

# --threshold counts tenths: 20 accepts an exposure of 2.0 and refuses 2.1.
report=$(systemd-analyze security --offline=true --threshold=20 "$installed" 2>&1) || fail "exposure above 2.0"
echo "$report" | grep 'Overall exposure level'

[ "$failures" -eq 0 ]
