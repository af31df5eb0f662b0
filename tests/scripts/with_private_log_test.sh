#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# with_private_log_test.sh SCRIPT LISTENER
#
# Runs scripts/with-private-log in the ways it can end (the command succeeds,
# fails, the wrapper is stopped by a signal, the listener cannot start) and
# checks each time that it returns the right status and leaves nothing behind:
# no entry in its temporary directory, no listener process. The whole test
# runs in a PID namespace of its own, so a listener it fails to stop dies with
# the namespace instead of staying on the machine.
set -euo pipefail

script=$1
listener=$2

if [ "${BRISKLET_INSIDE_PID_NAMESPACE:-}" != 1 ]; then
  export BRISKLET_INSIDE_PID_NAMESPACE=1
  user=()
  [ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
  unshare "${user[@]}" --pid --fork --kill-child --mount --mount-proc true 2>/dev/null || {
    echo "no private PID and mount namespace here: skipped"
    exit 77
  }
  exec unshare "${user[@]}" --pid --fork --kill-child --mount --mount-proc "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cp "$listener" "$work/bin/listener"
listener=$work/bin/listener

running_listeners() {
  local count=0 exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$listener" ] && count=$((count + 1))
  done
  echo "$count"
}

failures=0
# name | listener | command | expected status
while IFS='|' read -r name case_listener command expected; do
  tmp=$work/tmp-$name
  mkdir "$tmp"
  status=0
  TMPDIR=$tmp "$script" "${case_listener/LISTENER/$listener}" bash -c "$command" >"$work/out-$name" 2>&1 || status=$?
  left=$(find "$tmp" -mindepth 1 | wc -l)
  listeners=$(running_listeners)
  if [ "$status" != "$expected" ] || [ "$left" != 0 ] || [ "$listeners" != 0 ]; then
    echo "FAILED $name: status $status (expected $expected), $left entries left in TMPDIR, $listeners listeners running"
    sed 's/^/  | /' "$work/out-$name"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
done <<'CASES'
succeeds|LISTENER|logger -t case hello|0
fails|LISTENER|exit 3|3
wrapper-terminated|LISTENER|kill -TERM $PPID; sleep 0.2|143
listener-cannot-start|/bin/false|true|1
CASES

[ "$failures" -eq 0 ]
