#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deb_test.sh PACKAGE.deb
#
# Installs the Debian package with "dpkg -i" and removes it with "dpkg -r",
# both in a throwaway root (dpkg --root) whose package database is a copy of
# this machine's, so that the dependencies resolve as on a Debian system while
# nothing is written outside the temporary directory. Checks that the install
# holds every part the package promises, that the installed binary runs, that
# the removal leaves the root exactly as it was, and that lintian finds no
# error in the package.
set -euo pipefail

deb=$(realpath "$1")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# The package database of the throwaway root holds just the packages that this
# one depends on, as this machine has them installed: dpkg then checks the
# dependencies as on a fresh system that has them.
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"
depends=$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/[ (].*//; s/^ *//' | grep -v '^$' || true)
for package in $depends; do
  dpkg-query --status "$package" >>"$admin/status" || fail "$package, a dependency, is not installed here"
  echo >>"$admin/status"
  touch "$admin/info/$package.list"
done
snapshot() { (cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort); }
before=$(snapshot)

dpkg=(dpkg --root="$root" --log=/dev/null)
"${dpkg[@]}" -i "$deb" || fail "dpkg -i"

for installed in \
    usr/sbin/brisklet-supervisor \
    usr/share/man/man8/brisklet-supervisor.8.gz \
    usr/lib/systemd/system/brisklet-supervisor.service \
    usr/include/brisklet/text/format.h \
    usr/include/brisklet/eventloop/event_loop.h \
    usr/include/brisklet/process/process_machine.h \
    usr/share/doc/brisklet/copyright; do
  [ -e "$root/$installed" ] || fail "the install lacks /$installed"
done
for pattern in 'libbrisklet_text.a' 'libbrisklet_eventloop.a' 'libbrisklet_process.a' \
               'brisklet-config.cmake' 'brisklet-targets.cmake' 'brisklet.pc'; do
  [ -n "$(find "$root/usr/lib" -name "$pattern")" ] || fail "the install lacks $pattern"
done
grep -qx 'ExecStart=/usr/sbin/brisklet-supervisor .*' "$root/usr/lib/systemd/system/brisklet-supervisor.service" ||
  fail "the unit does not run /usr/sbin/brisklet-supervisor"
version=$("$root/usr/sbin/brisklet-supervisor" --version) || fail "the installed binary does not run"
expected="brisklet-supervisor (brisklet) $(dpkg-deb --field "$deb" Version)"
[ "$version" = "$expected" ] || fail "--version says '$version', not '$expected'"

"${dpkg[@]}" -r brisklet || fail "dpkg -r"
"${dpkg[@]}" -s brisklet >/dev/null 2>&1 && fail "dpkg still knows the package after its removal"
after=$(snapshot)
if [ "$before" != "$after" ]; then
  fail "the removal left the root changed:"
  diff <(echo "$before") <(echo "$after") | sed 's/^/  | /' || true
fi

# lintian refuses to run some checks as root only with a warning.
lintian --fail-on error "$deb" || fail "lintian reports errors"

[ "$failures" -eq 0 ] && echo "the package installs, runs, is removed completely and passes lintian"
[ "$failures" -eq 0 ]
