#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# deb_test.sh DAEMON.deb DEV.deb
#
# Installs the Debian packages (the daemon's and the -dev one) with "dpkg -i",
# removes them with "dpkg -r" and purges them with "dpkg -P", in throwaway
# roots: overlays of this machine's root whose changes go to a tmpfs, in a
# mount namespace of the test's own, so
# that the maintainer scripts run chrooted in a real Debian system (its dpkg
# database and deb-systemd-helper included) while nothing they do reaches the
# machine, however wrong they are. No systemd runs in that root, as in an
# image being built. Checks that each package holds the parts it promises and
# nothing of the other's, that the install enables nothing, that the installed
# binary runs, that the removal takes every file of the packages away, that
# the purge leaves the root exactly as it was, that the user brisklet is made
# with systemd-sysusers and without it (useradd, as in a minimal image), and
# that lintian finds no error and no warning in either package.
set -euo pipefail

if [ -z "${BRISKLET_DEB_TEST_NAMESPACE:-}" ]; then
  # The namespace takes the overlay and the tmpfs with it when the test ends,
  # whichever way it ends.
  exec unshare --mount --propagation private env BRISKLET_DEB_TEST_NAMESPACE=1 bash "$0" "$@"
fi

deb=$(realpath "$1")
dev_deb=$(realpath "$2")
scratch=$(mktemp -d)
trap 'umount -R "$scratch" 2>/dev/null; rmdir "$scratch"' EXIT
mount -t tmpfs -o mode=0700 brisklet-deb-test "$scratch"

# new_root NAME: a throwaway root $scratch/NAME/root; its changes go to
# $scratch/NAME/upper.
new_root() {
  mkdir "$scratch/$1" "$scratch/$1/upper" "$scratch/$1/work" "$scratch/$1/root"
  root=$scratch/$1/root
  upper=$scratch/$1/upper
  mount -t overlay -o "lowerdir=/,upperdir=$upper,workdir=$scratch/$1/work" brisklet-deb-test "$root"
  # The machine's /dev is a mount of its own, not part of the overlay: the
  # scripts' redirections to /dev/null must not create a file there.
  mount -t tmpfs -o mode=0755 brisklet-deb-test "$root/dev"
  touch "$root/dev/null"
  mount --bind /dev/null "$root/dev/null"
  dpkg=(dpkg --root="$root" --log=/dev/null)
  # A brisklet installed on this machine would otherwise turn the install into
  # an upgrade and the purge into a change of the root.
  local package
  for package in brisklet brisklet-dev; do
    if "${dpkg[@]}" -s "$package" >/dev/null 2>&1; then
      "${dpkg[@]}" -P "$package" >/dev/null
    fi
  done
}
new_root packages

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

unit=brisklet-supervisor.service
changes() {
  # dpkg's database and man-db's index are expected to change, and so are the
  # user and group databases: a purge keeps the system user, as Debian does.
  (cd "$upper" && find . \( -path ./var/lib/dpkg -o -path ./var/cache/man \) -prune -o \
    \( -regex '\./etc/\(\.pwd\.lock\|passwd\|group\|shadow\|gshadow\)-?' -prune \) -o -print |
    while read -r entry; do
      # A directory the overlay copied up, with nothing new in it, is no
      # change of the root.
      [ -d "$entry" ] && [ ! -L "$entry" ] && [ -d "/$entry" ] && continue
      echo "$entry"
    done | sort)
}
before=$(changes)

"${dpkg[@]}" -i "$deb" "$dev_deb" || fail "dpkg -i"

# Each file where it belongs: "dpkg -S" names the package that holds it.
multiarch=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for entry in \
    brisklet:/usr/sbin/brisklet-supervisor \
    brisklet:/usr/share/man/man8/brisklet-supervisor.8.gz \
    brisklet:/usr/lib/systemd/system/$unit \
    brisklet:/usr/lib/sysusers.d/brisklet.conf \
    brisklet:/usr/share/doc/brisklet/copyright \
    brisklet-dev:/usr/include/brisklet/text/format.h \
    brisklet-dev:/usr/include/brisklet/eventloop/event_loop.h \
    brisklet-dev:/usr/include/brisklet/process/process_machine.h \
    brisklet-dev:$multiarch/libbrisklet_text.a \
    brisklet-dev:$multiarch/libbrisklet_eventloop.a \
    brisklet-dev:$multiarch/libbrisklet_process.a \
    brisklet-dev:$multiarch/cmake/brisklet/brisklet-config.cmake \
    brisklet-dev:$multiarch/cmake/brisklet/brisklet-targets.cmake \
    brisklet-dev:$multiarch/pkgconfig/brisklet.pc \
    brisklet-dev:/usr/share/doc/brisklet-dev/copyright; do
  package=${entry%%:*}
  installed=${entry#*:}
  [ -e "$root$installed" ] || fail "the install lacks $installed"
  owner=$("${dpkg[@]}" -S "$installed" 2>/dev/null | cut -d: -f1)
  [ "$owner" = "$package" ] || fail "$installed is in '$owner', not in $package"
done
"${dpkg[@]}" -L brisklet | grep -qE '^/usr/include/|\.a$|/cmake/|/pkgconfig/' &&
  fail "the daemon's package holds development files"
grep -qx 'ExecStart=/usr/sbin/brisklet-supervisor .*' "$root/usr/lib/systemd/system/$unit" ||
  fail "the unit does not run /usr/sbin/brisklet-supervisor"
version=$("$root/usr/sbin/brisklet-supervisor" --version) || fail "the installed binary does not run"
expected="brisklet-supervisor (brisklet) $(dpkg-deb --field "$deb" Version)"
[ "$version" = "$expected" ] || fail "--version says '$version', not '$expected'"
heading=$(zcat "$root/usr/share/man/man8/brisklet-supervisor.8.gz" | grep '^\.TH ')
[[ "$heading" =~ ^\.TH\ BRISKLET-SUPERVISOR\ 8\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ \"brisklet\ $(dpkg-deb --field "$deb" Version)\" ]] ||
  fail "the man page's heading has no date or not the package's version: $heading"

# The unit's user is made (by systemd-sysusers, which this root has; the
# cases without it come below).
grep -q '^brisklet:' "$root/etc/passwd" || fail "the install did not make the user brisklet"
# Installing enables nothing; the links an enable would make are recorded, so
# that a purge can remove them.
[ -z "$(find "$root/etc/systemd" -name "$unit" 2>/dev/null)" ] || fail "the install enabled the unit"
[ -n "$(find "$root/var/lib/systemd/deb-systemd-helper-enabled" -name "$unit.dsh-also" 2>/dev/null)" ] ||
  fail "the install did not record the unit's enable links for the purge"

files=$("${dpkg[@]}" -L brisklet brisklet-dev | while read -r path; do [ -d "$root$path" ] || echo "$path"; done)
"${dpkg[@]}" -r brisklet brisklet-dev || fail "dpkg -r"
for path in $files; do
  [ -e "$root$path" ] && fail "the removal left $path"
done

"${dpkg[@]}" -P brisklet || fail "dpkg -P"
"${dpkg[@]}" -s brisklet >/dev/null 2>&1 && fail "dpkg still knows the package after its purge"
"${dpkg[@]}" -s brisklet-dev >/dev/null 2>&1 && fail "dpkg still knows the -dev package after its purge"
after=$(changes)
if [ "$before" != "$after" ]; then
  fail "the purge left the root changed:"
  diff <(echo "$before") <(echo "$after") | sed 's/^/  | /' || true
fi

# The user brisklet, made by systemd-sysusers where it is installed and by
# useradd where it is not (a root without systemd, as a container's image);
# a second install finds it made. Each case in a root of its own.
for case in "sysusers|" "useradd|usr/bin/systemd-sysusers"; do
  IFS='|' read -r name hidden <<<"$case"
  new_root "user-$name"
  [ -n "$hidden" ] && rm -f "$root/$hidden"
  "${dpkg[@]}" -i "$deb" >/dev/null || fail "dpkg -i with $name"
  "${dpkg[@]}" -i "$deb" >/dev/null || fail "a second dpkg -i with $name"
  user=$(grep '^brisklet:' "$root/etc/passwd") || { fail "no user brisklet made with $name"; continue; }
  IFS=: read -r _ _ uid gid _ home shell <<<"$user"
  [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "the user brisklet made with $name is no system user: $user"
  [ "$home:$shell" = /var/lib/brisklet:/usr/sbin/nologin ] || fail "the user brisklet made with $name: $user"
  grep -q "^brisklet:x:$gid:" "$root/etc/group" || fail "no group brisklet of the user made with $name"
  "${dpkg[@]}" -P brisklet >/dev/null || fail "dpkg -P with $name"
done

# lintian refuses to run some checks as root only with a warning.
lintian --fail-on error,warning "$deb" "$dev_deb" || fail "lintian reports errors or warnings"

[ "$failures" -eq 0 ] && echo "the packages install, enable nothing, run, are removed and purged completely, make their user and pass lintian"
[ "$failures" -eq 0 ]
