#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# systemd_test.sh PACKAGE.deb
#
# The Debian package and its unit under a real systemd, as an operator runs
# them: a minimal Debian root of this machine's release, made with debootstrap
# from the Debian package source that apt is configured with and kept in a
# cache folder between runs ($BRISKLET_TEST_CACHE, /var/cache/brisklet-tests
# by default), is booted with systemd-nspawn --boot --private-network, the
# package is installed inside, and a table of steps checks install, start
# (READY=1), the status line, journal, give-up, watchdog, stop, the sandbox,
# the metrics file read by node_exporter, upgrade, removal and purge.
#
# Needs root, debootstrap and systemd-nspawn. Everything runs in a mount and
# a PID namespace of the test's own: the container's root is an overlay of
# the cached one whose changes go to a tmpfs, and the container is killed
# whatever fails, the test itself killed included, so that nothing of it
# outlives the test.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the container test needs root"
  exit 0
fi
if [ -z "${BRISKLET_SYSTEMD_TEST_NAMESPACE:-}" ]; then
  # The script runs as the first process of a PID namespace of its own: when it
  # ends, however it ends (SIGKILL included), the kernel kills every process
  # of that namespace, the container's among them; and it is killed when
  # unshare is.
  exec unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    env BRISKLET_SYSTEMD_TEST_NAMESPACE=1 bash "$0" "$@"
fi

deb=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
unit=brisklet-supervisor.service
identity=com.vantorel.brisklet
started=$SECONDS

# The packages of the root: systemd to boot, procps and curl for the steps,
# node_exporter to read the metrics file.
root_packages=systemd,procps,curl,prometheus-node-exporter
# Nothing but what the steps start runs in the container: node_exporter's own
# service (enabled by its package), the timers that fetch package lists and
# the login prompt stay off.
quiet_root() {
  systemctl --root="$1" --quiet mask prometheus-node-exporter.service apt-daily.timer \
    apt-daily-upgrade.timer console-getty.service >/dev/null
}
. "$here/debian_root.sh"

scratch=$(mktemp -d)
nspawn_pid=
leader=
teardown() {
  # Killing the container's init ends every process in its PID namespace.
  if [ -n "$leader" ]; then kill -KILL "$leader" 2>/dev/null || true; fi
  if [ -n "$nspawn_pid" ]; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  umount -R "$scratch" 2>/dev/null || true
  rmdir "$scratch" 2>/dev/null || true
}
trap teardown EXIT
trap 'exit 1' INT TERM HUP

lower=$(cached_root debian "$root_packages" quiet_root)
echo "Debian root ready after $((SECONDS - started)) s"
mount -t tmpfs -o mode=0700 brisklet-systemd-test "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
root=$scratch/root
mount -t overlay -o "lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work" brisklet-systemd-test "$root"
cp "$deb" "$root/root/brisklet.deb"
install -d "$root/usr/local/libexec/brisklet-test"
for program in "$here"/systemd_test_jobs/*; do
  install -m 0755 "$program" "$root/usr/local/libexec/brisklet-test/"
done

# The test is PID 1 of its namespace: its pid names nothing.
machine=brisklet-test-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
nspawn=(systemd-nspawn --quiet --boot --private-network --register=no --machine="$machine"
        --directory="$root" --console=read-only)
# Without systemd on this machine there is no manager to make the container a
# scope unit of its own; it then stays in the test's control group.
[ -d /run/systemd/system ] || nspawn+=(--keep-unit)
"${nspawn[@]}" >"$scratch/console.log" 2>&1 </dev/null &
nspawn_pid=$!

# Runs a command inside the container, as root, with a clean environment.
in_container() {
  nsenter --target="$leader" --mount --uts --ipc --net --pid --cgroup --root --wd -- \
    /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# wait_for DESCRIPTION SECONDS COMMAND...: polls COMMAND until it succeeds; a
# generous deadline, after which the description says what never happened.
wait_for() {
  local description=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "  gave up waiting for: $description"
      return 1
    fi
    sleep 0.2
  done
}

container_leader() {
  leader=$(pgrep -P "$nspawn_pid" | head -n 1)
  [ -n "$leader" ]
}
booted() { [[ "$(in_container systemctl is-system-running --wait 2>/dev/null)" =~ ^(running|degraded)$ ]]; }
if ! wait_for "the container's init" 120 container_leader || ! wait_for "the container's boot" 300 booted; then
  tail -n 40 "$scratch/console.log"
  exit 1
fi
echo "container booted after $((SECONDS - started)) s"

show() { in_container systemctl show -p "$1" --value "$unit"; }
main_pid() { show MainPID; }
# The job server: the supervisor's one child.
job_server_pid() {
  local main
  main=$(main_pid)
  [ "$main" != 0 ] && in_container pgrep -P "$main" | head -n 1
}
job_server_running() { [ -n "$(job_server_pid)" ]; }
alive() { in_container kill -0 "$1" 2>/dev/null; }
gone() { ! alive "$1"; }
active() { [ "$(in_container systemctl is-active "$unit")" = active ]; }

# The job server and the drop-ins of a step; each step starts from a stopped
# unit without drop-ins.
use_job_server() {
  printf 'BRISKLET_EXECUTABLE=/usr/local/libexec/brisklet-test/%s\n' "$1" >"$root/etc/default/brisklet-supervisor"
}
drop_in() {
  mkdir -p "$root/etc/systemd/system/$unit.d"
  printf '[Service]\n%s\n' "$2" >"$root/etc/systemd/system/$unit.d/$1.conf"
  in_container systemctl daemon-reload
}
reset_unit() {
  in_container systemctl stop "$unit" >/dev/null 2>&1 || true
  rm -rf "$root/etc/systemd/system/$unit.d"
  in_container systemctl daemon-reload
  in_container systemctl reset-failed "$unit" >/dev/null 2>&1 || true
  use_job_server sleeper
}

# The journal from a mark on: the system log's lines under the identity. The
# mark is an entry of the test's own, taken as a cursor once the journal holds
# it, so that whatever the steps cause comes after it. (journalctl of systemd
# 252 given --after-cursor and a match skips the first entry that matches.)
cursor=
marks=0
mark() {
  marks=$((marks + 1))
  in_container logger -t brisklet-test "mark $marks"
  wait_for "the journal's mark" 60 journal_holds_mark
  cursor=$(in_container journalctl --quiet -t brisklet-test --lines=1 --show-cursor | sed -n 's/^-- cursor: //p')
}
journal_holds_mark() { in_container journalctl --quiet -t brisklet-test -o cat | grep -qxF "mark $marks"; }
logged() { in_container journalctl --quiet --cursor="$cursor" -t "$identity" -o cat "$@"; }
logged_line() { logged | grep -qxF -- "$1"; }
logged_matches() { logged | grep -qE -- "$1"; }

fails() { ! "$@" 2>/dev/null; }
expect() {
  if ! "$@"; then
    echo "  not so: $*"
    return 1
  fi
}

step_install() {
  expect in_container dpkg -i /root/brisklet.deb >/dev/null || return 1
  # Installing starts and enables nothing: the job server is not set yet.
  expect [ "$(in_container systemctl is-enabled "$unit")" = disabled ] || return 1
  expect [ "$(in_container systemctl is-active "$unit")" = inactive ]
}

# READY=1 comes once the job server runs: "systemctl start" returns with it
# running (no waiting here), and the status line names it.
step_start_ready() {
  expect in_container systemctl start "$unit" || return 1
  local job
  job=$(job_server_pid)
  expect [ -n "$job" ] || return 1
  expect [ "$(show StatusText)" = "Job server running, pid $job, 1 start in the last 120 s" ]
}

# A job server that cannot be executed never makes the supervisor ready.
step_start_fails_for_missing_executable() {
  printf 'BRISKLET_EXECUTABLE=/usr/local/libexec/brisklet-test/missing\n' >"$root/etc/default/brisklet-supervisor"
  mark
  expect fails in_container systemctl start "$unit" || return 1
  expect [ "$(show ActiveState)" != active ] || return 1
  wait_for "the reason in the journal" 60 logged_line "Failure starting job service, error 2"
}

# systemd's StatusText follows the job server's end and restart.
status_names() { [ "$(show StatusText)" = "$1" ]; }
step_status_follows_kill() {
  expect in_container systemctl start "$unit" || return 1
  local job next
  job=$(job_server_pid)
  expect [ -n "$job" ] || return 1
  in_container kill -KILL "$job"
  wait_for "a new job server" 60 job_server_other_than "$job" || return 1
  next=$(job_server_pid)
  wait_for "the status line after the kill" 60 \
    status_names "Job server running, pid $next, 2 starts in the last 120 s; the previous one killed by signal 9" ||
    { echo "  status: $(show StatusText)"; return 1; }
}
job_server_other_than() {
  local job
  job=$(job_server_pid)
  [ -n "$job" ] && [ "$job" != "$1" ]
}

step_runs_as_unprivileged_user() {
  expect in_container systemctl start "$unit" || return 1
  wait_for "the job server" 60 job_server_running || return 1
  local job
  job=$(job_server_pid)
  local user
  user=$(in_container id -u brisklet) || return 1
  expect [ "$user" != 0 ] || return 1
  expect [ "$(in_container ps -o uid= -p "$(main_pid)" | tr -d ' ')" = "$user" ] || return 1
  expect [ "$(in_container ps -o uid= -p "$job" | tr -d ' ')" = "$user" ]
}

step_journal_holds_both() {
  mark
  expect in_container systemctl start "$unit" || return 1
  wait_for "the job server's pid" 60 job_server_running || return 1
  local job
  job=$(job_server_pid)
  wait_for "the supervisor's start line" 60 logged_line "Starting job service" || return 1
  wait_for "the job server's own error line" 60 logged_matches "^job server $job up "
}

# Six starts (the first and five restarts) of a job server that exits at once,
# then "Job service failing too frequently" and status 1; systemd starts the
# supervisor again RestartSec= (10 s) later. The supervisors are told apart by
# their pids in the journal: the first may have given up before systemctl
# could be asked for it.
restarted_by_systemd() { [ "$(show NRestarts)" -ge 1 ]; }
started_more_than() { [ "$(logged | grep -cxF "Starting job service")" -gt "$1" ]; }
step_gives_up_and_systemd_restarts() {
  use_job_server failing
  mark
  expect in_container systemctl start "$unit" || return 1
  wait_for "the give-up" 60 logged_line "Job service failing too frequently" || return 1
  wait_for "systemd's restart of the supervisor" 120 restarted_by_systemd || return 1
  wait_for "the restarted supervisor's first start" 60 started_more_than 6 || return 1
  # Lines "SECONDS.MICROSECONDS PID MESSAGE".
  local lines first
  lines=$(logged -o short-unix | sed -n 's/^\([0-9.]*\) [^ ]* [^[]*\[\([0-9]*\)\]: /\1 \2 /p')
  first=$(echo "$lines" | awk '{ print $2; exit }')
  expect [ "$(echo "$lines" | grep -c "^[0-9.]* $first Starting job service$")" = 6 ] || return 1
  local gave_up next
  gave_up=$(echo "$lines" | awk -v pid="$first" '$2 == pid && / Job service failing too frequently$/ { print $1; exit }')
  next=$(echo "$lines" | awk -v pid="$first" '$2 != pid && / Starting job service$/ { print $1; exit }')
  expect [ -n "$gave_up" ] || return 1
  expect [ -n "$next" ] || return 1
  expect awk -v a="$gave_up" -v b="$next" 'BEGIN { exit !(b - a >= 10) }'
}

# With WatchdogSec= in a drop-in, a healthy supervisor keeps the watchdog fed;
# one that is stopped (SIGSTOP) is killed by systemd after the watchdog's
# timeout, its job server dies with it, and systemd starts the unit again.
step_watchdog() {
  drop_in watchdog "WatchdogSec=2"
  mark
  expect in_container systemctl start "$unit" || return 1
  local main job
  main=$(main_pid)
  job=$(job_server_pid)
  # Three periods of the watchdog go by, and the supervisor is still the one.
  sleep 6
  expect [ "$(main_pid)" = "$main" ] || return 1
  expect [ "$(show NRestarts)" = 0 ] || return 1
  in_container kill -STOP "$main"
  wait_for "systemd's kill of the stopped supervisor" 120 gone "$main" || return 1
  expect gone "$job" || return 1
  wait_for "systemd's restart of the supervisor" 120 restarted_by_systemd || return 1
  wait_for "the restarted supervisor's job server" 60 job_server_running || return 1
  expect in_container journalctl --quiet --cursor="$cursor" -u "$unit" -o cat --grep="Watchdog timeout" >/dev/null
}

step_stop() {
  expect in_container systemctl start "$unit" || return 1
  wait_for "the job server" 60 job_server_running || return 1
  local main job
  main=$(main_pid)
  job=$(job_server_pid)
  expect in_container systemctl stop "$unit" || return 1
  expect [ "$(show ExecMainStatus)" = 0 ] || return 1
  expect [ "$(show Result)" = success ] || return 1
  expect gone "$main" || return 1
  expect gone "$job" || return 1
  # The unit's control group is gone with its last process.
  expect [ -z "$(show ControlGroup)" ]
}

step_sandbox_security() {
  # --threshold counts tenths: 20 accepts an exposure of 2.0 and refuses 2.1.
  expect in_container systemd-analyze security --threshold=20 "$unit" >/dev/null
}

# /run (and /run/lock, a mount of its own) is read-only for the job server, for
# one that runs as root through the man page's drop-in too; the man page's
# RuntimeDirectory= gives it /run/brisklet and nothing more.
step_job_server_cannot_write_run() {
  local case name settings writable
  for case in "brisklet user||" "root|User=root@Group=root|" "runtime directory|RuntimeDirectory=brisklet|/run/brisklet"; do
    IFS='|' read -r name settings writable <<<"$case"
    reset_unit
    [ -n "$settings" ] && drop_in case "${settings//@/$'\n'}"
    probe_run_as_job_server "$writable" || { echo "  with the $name"; return 1; }
  done
}
probe_run_as_job_server() {
  use_job_server run-writer
  mark
  expect in_container systemctl start "$unit" || return 1
  wait_for "the job server's report" 60 logged_line "probed /run/brisklet" || return 1
  local place
  for place in /run /run/lock /run/brisklet; do
    if [ "$place" = "$1" ]; then
      expect logged_line "wrote $place" || return 1
    else
      expect logged_line "cannot write $place" || return 1
      expect in_container test ! -e "$place/brisklet-probe" || return 1
    fi
  done
}

# /dev/shm is the machine's, shared, as systemd does by default; the man
# page's drop-in gives the job server one of its own.
step_dev_shm() {
  local case name settings shared
  for case in "default||yes" "private one|PrivateIPC=yes@TemporaryFileSystem=/dev/shm:mode=1777|no"; do
    IFS='|' read -r name settings shared <<<"$case"
    reset_unit
    in_container rm -f /dev/shm/brisklet-probe
    [ -n "$settings" ] && drop_in case "${settings//@/$'\n'}"
    use_job_server shm-writer
    mark
    expect in_container systemctl start "$unit" || return 1
    wait_for "the job server's report" 60 logged_line "wrote /dev/shm" || { echo "  with the $name"; return 1; }
    if [ "$shared" = yes ]; then
      expect in_container test -e /dev/shm/brisklet-probe || { echo "  with the $name"; return 1; }
    else
      expect in_container test ! -e /dev/shm/brisklet-probe || { echo "  with the $name"; return 1; }
    fi
  done
}

# A job server cannot drop privileges to another user: it is not root, and
# root without capabilities cannot either; the man page's drop-in allows it.
step_privilege_drops() {
  local case name settings expected
  for case in "brisklet user||cannot drop privileges" \
              "root without capabilities|User=root@Group=root|cannot drop privileges" \
              "root drop-in|User=root@Group=root@CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN|dropped privileges to uid 65534"; do
    IFS='|' read -r name settings expected <<<"$case"
    reset_unit
    [ -n "$settings" ] && drop_in case "${settings//@/$'\n'}"
    use_job_server privilege-dropper
    mark
    expect in_container systemctl start "$unit" || return 1
    wait_for "the job server's report" 60 logged_matches "^(cannot drop|dropped) " || { echo "  with the $name"; return 1; }
    expect logged_line "$expected" || { echo "  with the $name"; return 1; }
  done
}

# The metrics file read by a real node_exporter, set up as the man page says:
# the file in the unit's metrics directory, a link to it in node_exporter's
# textfile directory, node_exporter as its own user with the textfile
# collector alone, on 127.0.0.1 only.
exporter=brisklet-test-node-exporter.service
scrape() { in_container curl --silent --fail --max-time 10 http://127.0.0.1:9100/metrics; }
# scraped_value NAME: the value of the series NAME (with its labels, if any).
scraped_value() { scrape | awk -v name="$1" '$1 == name { print $2; found = 1 } END { exit !found }'; }
# scraped NAME=VALUE...: every series has its value in one scrape.
scraped() {
  local text pair
  text=$(scrape) || return 1
  for pair in "$@"; do
    echo "$text" | awk -v name="${pair%=*}" -v value="${pair##*=}" '$1 == name && $2 == value { found = 1 } END { exit !found }' ||
      return 1
  done
}
expect_scraped() {
  if ! wait_for "$1" 60 scraped "${@:2}"; then
    scrape | grep -E '^(brisklet_|node_textfile_scrape_error)' | sed 's/^/  scraped: /'
    return 1
  fi
}
step_node_exporter() {
  drop_in metrics "Environment=BRISKLET_METRICS_FILE=/var/lib/brisklet/metrics/brisklet.prom"
  local textfiles=/var/lib/prometheus/node-exporter
  in_container ln -sfn /var/lib/brisklet/metrics/brisklet.prom "$textfiles/brisklet.prom"
  in_container systemctl stop "$exporter" >/dev/null 2>&1 || true
  in_container systemd-run --quiet --unit="$exporter" --property=User=prometheus \
    /usr/bin/prometheus-node-exporter --collector.disable-defaults --collector.textfile \
    --collector.textfile.directory="$textfiles" --web.listen-address=127.0.0.1:9100 || return 1
  expect in_container systemctl start "$unit" || return 1
  local job
  job=$(job_server_pid)
  expect_scraped "the started job server's figures" node_textfile_scrape_error=0 brisklet_supervisor_running=1 \
    brisklet_job_server_up=1 brisklet_job_server_starts_total=1 brisklet_job_server_last_exit_code=-1 \
    brisklet_supervisor_gave_up=0 || return 1
  in_container kill -KILL "$job"
  expect_scraped "the figures after a kill -KILL" node_textfile_scrape_error=0 brisklet_job_server_up=1 \
    brisklet_job_server_starts_total=2 'brisklet_job_server_ends_total{how="signal"}=1' \
    'brisklet_job_server_ends_total{how="exit"}=0' brisklet_job_server_last_exit_code=137 || return 1
  expect in_container systemctl stop "$unit" || return 1
  expect_scraped "the figures the stopped supervisor left" node_textfile_scrape_error=0 brisklet_supervisor_running=0 \
    brisklet_job_server_up=0 brisklet_job_server_starts_total=2 || return 1
  # Nothing in the container listens but on 127.0.0.1 (state 0A is LISTEN).
  expect [ -z "$(in_container cat /proc/net/tcp /proc/net/tcp6 | awk '$4 == "0A" && $2 !~ /^0100007F:/')" ] || return 1
  in_container systemctl stop "$exporter"
}

# "dpkg -i" of the package over a running service restarts it on the new
# binary (the postinst's try-restart).
step_upgrade_restarts() {
  expect in_container systemctl start "$unit" || return 1
  wait_for "the job server" 60 job_server_running || return 1
  local main
  main=$(main_pid)
  expect in_container dpkg -i /root/brisklet.deb >/dev/null || return 1
  expect gone "$main" || return 1
  expect active || return 1
  wait_for "the job server under the new supervisor" 60 job_server_running
}

# "dpkg -r" of the enabled, running service stops it: nothing of it runs,
# systemd knows no such unit any more. The purge then takes the enable links
# and the state directory.
step_remove_and_purge() {
  expect in_container systemctl enable --now "$unit" 2>/dev/null || return 1
  wait_for "the job server" 60 job_server_running || return 1
  local main job
  main=$(main_pid)
  job=$(job_server_pid)
  expect in_container dpkg -r brisklet >/dev/null || return 1
  expect gone "$main" || return 1
  expect gone "$job" || return 1
  expect [ "$(show LoadState)" = not-found ] || return 1
  expect [ "$(show ActiveState)" = inactive ] || return 1
  expect in_container dpkg -P brisklet >/dev/null || return 1
  expect [ -z "$(in_container find /etc/systemd -name "$unit*")" ] || return 1
  expect in_container test ! -e /var/lib/brisklet
}

steps=(
  install:"dpkg -i installs the package and neither enables nor starts the unit"
  start_ready:"systemctl start returns with the job server running (READY=1), its status line names it"
  start_fails_for_missing_executable:"systemctl start fails when the job server cannot be executed"
  status_follows_kill:"the status line follows a kill -KILL of the job server"
  runs_as_unprivileged_user:"the supervisor and the job server run as the package's user brisklet, not root"
  journal_holds_both:"the journal holds the supervisor's and the job server's lines under $identity"
  gives_up_and_systemd_restarts:"give-up after six starts, systemd's restart after RestartSec="
  watchdog:"with WatchdogSec=, a stopped supervisor is killed and restarted by systemd, its job server with it"
  stop:"systemctl stop: status 0, nothing of the unit left"
  sandbox_security:"systemd-analyze security rates the exposure at most 2.0"
  job_server_cannot_write_run:"the job server cannot write /run or /run/lock, RuntimeDirectory= gives it /run/brisklet"
  dev_shm:"/dev/shm is shared with the machine; the man page's drop-in makes it private"
  privilege_drops:"privileges can be dropped only with the man page's root drop-in"
  node_exporter:"node_exporter reads the metrics file: values after a start, a kill -KILL and a stop"
  upgrade_restarts:"dpkg -i over the running service restarts it"
  remove_and_purge:"dpkg -r stops the running service; dpkg -P takes its links and state"
)

# BRISKLET_SYSTEMD_TEST_STEPS="install stop" runs only the steps named (a
# developer's choice while working on one).
passed=0
failed=0
for entry in "${steps[@]}"; do
  name=${entry%%:*}
  description=${entry#*:}
  if [ -n "${BRISKLET_SYSTEMD_TEST_STEPS:-}" ] && [[ " $BRISKLET_SYSTEMD_TEST_STEPS " != *" $name "* ]]; then
    continue
  fi
  reset_unit >/dev/null 2>&1 || true
  step_started=$SECONDS
  if "step_$name"; then
    passed=$((passed + 1))
    echo "ok: $description ($((SECONDS - step_started)) s)"
  else
    failed=$((failed + 1))
    echo "FAILED: $description"
    in_container systemctl status --no-pager --lines=20 "$unit" 2>&1 | sed 's/^/  | /' || true
  fi
done

echo "container test: $((SECONDS - started)) s in all"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
