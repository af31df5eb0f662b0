#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deb_test.sh PACKAGE.deb
#
# Installs the Debian package with "dpkg -i", removes it with "dpkg -r" and
# purges it with "dpkg -P", in a throwaway root: an overlay of this machine's
# root whose changes go to a tmpfs, in a mount namespace of the test's own, so
# that the maintainer scripts run chrooted in a real Debian system (its dpkg
# database and deb-systemd-helper included) while nothing they do reaches the
# machine, however wrong they are. No systemd runs in that root, as in an
# image being built. Checks that the install holds every part the package
# promises and enables nothing, that the installed binary runs, that the
# removal takes every file of the package away, that the purge leaves the root
# exactly as it was, and that lintian finds no error and no warning.
set -euo pipefail

if [ -z "${BRISKLET_DEB_TEST_NAMESPACE:-}" ]; then
  # The namespace takes the overlay and the tmpfs with it when the test ends,
  # whichever way it ends.
  exec unshare --mount --propagation private env BRISKLET_DEB_TEST_NAMESPACE=1 bash "$0" "$@"
fi

deb=$(realpath "$1")
scratch=$(mktemp -d)
trap 'umount -R "$scratch" 2>/dev/null; rmdir "$scratch"' EXIT
mount -t tmpfs -o mode=0700 brisklet-deb-test "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
root=$scratch/root
mount -t overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" brisklet-deb-test "$root"
# The machine's /dev is a mount of its own, not part of the overlay: the
# scripts' redirections to /dev/null must not create a file there.
mount -t tmpfs -o mode=0755 brisklet-deb-test "$root/dev"
touch "$root/dev/null"
mount --bind /dev/null "$root/dev/null"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

dpkg=(dpkg --root="$root" --log=/dev/null)
unit=brisklet-supervisor.service
# A brisklet installed on this machine would otherwise turn the install into
# an upgrade and the purge into a change of the root.
if "${dpkg[@]}" -s brisklet >/dev/null 2>&1; then
  "${dpkg[@]}" -P brisklet >/dev/null
fi
changes() {
  # dpkg's database and man-db's index are expected to change, and so are the
  # user and group databases: a purge keeps the system user, as Debian does.
  (cd "$scratch/upper" && find . \( -path ./var/lib/dpkg -o -path ./var/cache/man \) -prune -o \
    \( -regex '\./etc/\(\.pwd\.lock\|passwd\|group\|shadow\|gshadow\)-?' -prune \) -o -print |
    while read -r entry; do
      # A directory the overlay copied up, with nothing new in it, is no
      # change of the root.
      [ -d "$entry" ] && [ ! -L "$entry" ] && [ -d "/$entry" ] && continue
      echo "$entry"
    done | sort)
}
before=$(changes)

"${dpkg[@]}" -i "$deb" || fail "dpkg -i"

for installed in \
    usr/sbin/brisklet-supervisor \
    usr/share/man/man8/brisklet-supervisor.8.gz \
    usr/lib/systemd/system/$unit \
    usr/lib/sysusers.d/brisklet.conf \
    usr/include/brisklet/text/format.h \
    usr/include/brisklet/eventloop/event_loop.h \
    usr/include/brisklet/process/process_machine.h \
    usr/share/doc/brisklet/copyright; do
  [ -e "$root/$installed" ] || fail "the install lacks /$installed"
done
multiarch=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for installed in libbrisklet_text.a libbrisklet_eventloop.a libbrisklet_process.a \
                 cmake/brisklet/brisklet-config.cmake cmake/brisklet/brisklet-targets.cmake pkgconfig/brisklet.pc; do
  [ -e "$root/$multiarch/$installed" ] || fail "the install lacks /$multiarch/$installed"
done
grep -qx 'ExecStart=/usr/sbin/brisklet-supervisor .*' "$root/usr/lib/systemd/system/$unit" ||
  fail "the unit does not run /usr/sbin/brisklet-supervisor"
version=$("$root/usr/sbin/brisklet-supervisor" --version) || fail "the installed binary does not run"
expected="brisklet-supervisor (brisklet) $(dpkg-deb --field "$deb" Version)"
[ "$version" = "$expected" ] || fail "--version says '$version', not '$expected'"
heading=$(zcat "$root/usr/share/man/man8/brisklet-supervisor.8.gz" | grep '^\.TH ')
[[ "$heading" =~ ^\.TH\ BRISKLET-SUPERVISOR\ 8\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ \"brisklet\ $(dpkg-deb --field "$deb" Version)\" ]] ||
  fail "the man page's heading has no date or not the package's version: $heading"

# The unit's user is made (by systemd-sysusers, which this root has).
grep -q '^brisklet:' "$root/etc/passwd" || fail "the install did not make the user brisklet"
# Installing enables nothing; the links an enable would make are recorded, so
# that a purge can remove them.
[ -z "$(find "$root/etc/systemd" -name "$unit" 2>/dev/null)" ] || fail "the install enabled the unit"
[ -n "$(find "$root/var/lib/systemd/deb-systemd-helper-enabled" -name "$unit.dsh-also" 2>/dev/null)" ] ||
  fail "the install did not record the unit's enable links for the purge"

files=$("${dpkg[@]}" -L brisklet | while read -r path; do [ -d "$root$path" ] || echo "$path"; done)
"${dpkg[@]}" -r brisklet || fail "dpkg -r"
for path in $files; do
  [ -e "$root$path" ] && fail "the removal left $path"
done

"${dpkg[@]}" -P brisklet || fail "dpkg -P"
"${dpkg[@]}" -s brisklet >/dev/null 2>&1 && fail "dpkg still knows the package after its purge"
after=$(changes)
if [ "$before" != "$after" ]; then
  fail "the purge left the root changed:"
  diff <(echo "$before") <(echo "$after") | sed 's/^/  | /' || true
fi

# lintian refuses to run some checks as root only with a warning.
lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

[ "$failures" -eq 0 ] && echo "the package installs, enables nothing, runs, is removed and purged completely and passes lintian"
[ "$failures" -eq 0 ]
