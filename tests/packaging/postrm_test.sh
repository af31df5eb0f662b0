#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# postrm_test.sh POSTRM
#
# Runs the package's "postrm purge" with DPKG_ROOT over throwaway roots whose
# state directory has something mounted in it, as an operator does with a
# volume for the work area: a bind mount of a directory of the state
# directory's own file system (same device number, so only the mount table
# tells it), one of another file system (a tmpfs), one of a file, one on the
# state directory itself, one at a path with a blank, a newline, a backslash
# and a leading dash. Each time the purge exits with 0, leaves the mount point
# and the directories that lead to it, with what is behind it untouched,
# removes everything else of the state directory, never follows a symbolic
# link out of it, and names the mount point it kept. Without a mount the state
# directory goes completely (one that is a symbolic link loses only the link)
# and the purge says nothing; where /proc shows no mount table, it keeps the
# state directory whole and says why.
#
# Everything runs in a mount and a PID namespace of the test's own, each
# case's files on a tmpfs of its own, so that no mount outlives the test. The
# machine's /var/lib and /etc/systemd are hidden there behind empty tmpfs: a
# purge that missed DPKG_ROOT would find nothing of the machine to remove.
set -euo pipefail

postrm=$(realpath "$1")

if [ "${BRISKLET_POSTRM_TEST_NAMESPACE:-}" != 1 ]; then
  export BRISKLET_POSTRM_TEST_NAMESPACE=1
  user=()
  [ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
  namespace=(unshare "${user[@]}" --mount --pid --fork --kill-child --mount-proc --propagation private)
  "${namespace[@]}" true 2>/dev/null || {
    echo "no private mount and PID namespace here: skipped"
    exit 77
  }
  exec "${namespace[@]}" bash "$0" "$postrm"
fi

for hidden in /var/lib /etc/systemd; do
  [ -d "$hidden" ] && mount -t tmpfs -o ro,mode=0755 brisklet-postrm-test "$hidden"
done
scratch=$(realpath "$(mktemp -d)")
trap 'umount -R "$scratch" 2>/dev/null; rmdir "$scratch"' EXIT
mount -t tmpfs -o mode=0700 brisklet-postrm-test "$scratch"
mkdir "$scratch/outside" "$scratch/outside/directory"
echo outside >"$scratch/outside/file"
echo outside >"$scratch/outside/directory/file"
outside_before=$(cd "$scratch/outside" && find . -printf '%p %s\n' | sort)

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# What the supervisor and the job server leave in a state directory, names
# that a careless walk would mistake for options or split included, and
# links out of it that a purge following them would empty.
fill() {
  mkdir -p "$1/metrics" "$1/work/job 1" "$1/work/-rf" "$1/work/.hidden" "$1/work/new"$'\n'"line"
  echo 'brisklet_job_server_starts_total 1' >"$1/metrics/brisklet.prom"
  echo 'panic' >"$1/panic.txt"
  for directory in "job 1" -rf .hidden "new"$'\n'"line"; do
    echo data >"$1/work/$directory/data"
  done
  ln -s "$scratch/outside/file" "$1/work/link to a file"
  ln -s "$scratch/outside/directory" "$1/work/link to a directory"
  ln -s "$scratch/outside/directory" "$1/-link"
}

# Every path below a directory with the size of each file, one a line, the
# names quoted so that a newline in one cannot pass for two entries; with a
# second argument (a path relative to the directory), only the directories
# that lead to it, itself and what lies below it.
listing() {
  local kept=${2:-}
  (cd "$1" && find . -mindepth 1 -printf '%P\0%s\0' | while IFS= read -r -d '' path && IFS= read -r -d '' size; do
    if [ -n "$kept" ] && [[ "$kept/" != "$path/"* ]] && [[ "$path" != "$kept/"* ]]; then
      continue
    fi
    [ -d "$path" ] && [ ! -L "$path" ] && size=-
    printf '%q %s\n' "$path" "$size"
  done | sort)
}

# kind|mount point below the state directory ("." for the state directory)
#   none   no mount
#   link   the state directory is a symbolic link to the volume
#   same   a bind mount of a directory of the state directory's file system
#   other  a bind mount of a directory of a tmpfs
#   file   a bind mount of a file of the state directory's file system
#   blind  as same, but the purge runs where /proc shows no mount table
cases=(
  "none|"
  "link|"
  "same|work"
  "other|work"
  "same|work/-a b"$'\n'"c\\d"
  "other|work/job 1/deeper"
  "file|metrics/brisklet.prom"
  "same|."
  "other|."
  "blind|work"
)

number=0
for entry in "${cases[@]}"; do
  number=$((number + 1))
  kind=${entry%%|*}
  point=${entry#*|}
  name="$kind $(printf '%q' "$point")"
  case_dir=$scratch/case-$number
  mkdir "$case_dir"
  mount -t tmpfs -o mode=0755 brisklet-postrm-test "$case_dir"
  # DPKG_ROOT leads through a symbolic link and holds a blank: the mount
  # table names neither.
  root="$case_dir/the root"
  ln -s "the root" "$case_dir/link to the root"
  state=$root/var/lib/brisklet
  volume=$case_dir/volume
  mkdir -p "$state" "$volume"
  fill "$state"
  [ "$kind" = other ] && mount -t tmpfs -o mode=0755 brisklet-postrm-test "$volume"
  fill "$volume"
  echo 'what the operator keeps' >"$volume/the operator's file"
  case $kind in
  link)
    rm -r "$state"
    ln -s "$volume" "$state"
    ;;
  same | other | blind)
    mkdir -p "$state/$point"
    mount --bind "$volume" "$state/$point"
    ;;
  file)
    mount --bind "$volume/the operator's file" "$state/$point"
    ;;
  esac
  if [ "$kind" = same ] && [ "$(stat -c %d "$state/$point")" != "$(stat -c %d "$root")" ]; then
    fail "$name: the bind mount is not of the state directory's file system"
  fi
  volume_before=$(listing "$volume")

  # What stays: the directories down to the mount point, and what is
  # behind it; without a mount, nothing.
  expected_message=
  expected=
  if [ "$kind" = blind ]; then
    expected_message="brisklet: kept $state whole: /proc/self/mountinfo cannot be read, so the mount points in it are not known"
    expected=$(listing "$root/var/lib")
  elif [ "$kind" != none ] && [ "$kind" != link ]; then
    kept=brisklet/$point
    kept=${kept%/.}
    expected_message="brisklet: kept mount point $root/var/lib/$kept (its contents are not removed)"
    expected=$(listing "$root/var/lib" "$kept")
  fi

  purge=(env DPKG_ROOT="$case_dir/link to the root" DPKG_MAINTSCRIPT_PACKAGE=brisklet DPKG_MAINTSCRIPT_NAME=postrm
    sh "$postrm" purge)
  # A /proc of its own, empty, in a mount namespace of its own, so that the
  # test's own unmounts still read the mount table.
  [ "$kind" = blind ] && purge=(unshare --mount sh -c 'mount -t tmpfs -o ro brisklet-postrm-test /proc && exec "$@"' sh "${purge[@]}")
  status=0
  message=$("${purge[@]}" 2>&1) || status=$?
  [ "$status" -eq 0 ] || fail "$name: the purge exited with $status"
  [ "$message" = "$expected_message" ] ||
    fail "$name: the purge said '$message', not '$expected_message'"
  remaining=$(listing "$root/var/lib")
  if [ "$remaining" != "$expected" ]; then
    fail "$name: the purge left in /var/lib:"
    diff <(echo "$expected") <(echo "$remaining") | sed 's/^/  | /' || true
  fi
  [ "$(listing "$volume")" = "$volume_before" ] || fail "$name: the purge changed what is behind the mount"
  [ "$(cd "$scratch/outside" && find . -printf '%p %s\n' | sort)" = "$outside_before" ] ||
    fail "$name: the purge followed a symbolic link out of the state directory"
  umount -R "$case_dir"
done

[ "$failures" -eq 0 ] && echo "the purge removes the state directory and keeps every mount point in it with what is behind it"
[ "$failures" -eq 0 ]
