#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# container_test.sh PACKAGE.deb
#
# The supervisor as a container's entry point under podman, as operators run
# it: the base image is imported from a minimal Debian root of this machine's
# release (made with debootstrap and cached as the systemd test's root is; no
# registry is reached), the image is built with the README's command from
# packaging/container/Containerfile and the package, and a table of steps
# checks the log, a refused configuration, a stop, a crash loop, orphans and
# zombies, a killed job server, the health check on the metrics file, a
# read-only container, the user brisklet and the example pod
# (packaging/container/brisklet-pod.yaml, with "podman kube play").
#
# Needs root and podman with runc. podman runs with a configuration and a
# storage of the test's own in a temporary folder (found out here: the
# cgroup manager, the storage driver, the limits the machine lets a
# container have), so nothing of the machine's podman is read or changed.
# Everything runs in a mount and a PID namespace of the test's own: every
# container, pod and image is removed at the end, and whatever is left when
# the test is killed (conmon, the containers' processes, the storage's mounts)
# ends with the namespace.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the container test needs root"
  exit 0
fi
if ! command -v podman >/dev/null || ! command -v runc >/dev/null; then
  echo "the container test needs podman and runc (scripts/install-deps installs them)" >&2
  exit 1
fi
if [ -z "${BRISKLET_CONTAINER_TEST_SCRATCH:-}" ]; then
  # The scratch folder is removed from outside the namespaces, once the
  # storage's mounts have gone with them.
  scratch=$(mktemp -d /var/tmp/brisklet-container-test.XXXXXX)
  # The image library keeps a cache of its own in /var/lib/containers/cache
  # for root, whatever the storage's configuration says: in the namespace a
  # folder of the test's own covers the machine's; where the machine has
  # none, the one the test made goes too.
  state=/var/lib/containers
  made_state=no
  [ -e "$state" ] || made_state=yes
  trap 'rm -rf "$scratch"; [ "$made_state" = no ] || rm -rf "$state"' EXIT
  status=0
  unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    env BRISKLET_CONTAINER_TEST_SCRATCH="$scratch" bash "$0" "$@" || status=$?
  exit "$status"
fi

deb=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
source_tree=$(realpath "$here/../..")
scratch=$BRISKLET_CONTAINER_TEST_SCRATCH
jobs=$here/container_test_jobs
image=localhost/brisklet:latest
base=localhost/brisklet-test-base:latest
manifest=$source_tree/packaging/container/brisklet-pod.yaml
health_check='grep -qx "brisklet_job_server_up 1" /var/lib/brisklet/metrics/brisklet.prom'
started=$SECONDS

# podman leaves the control groups it made for pods and conmon (in
# libpod_parent of each hierarchy): the test removes those it made, empty as
# they are once their processes have ended, and libpod_parent where it made
# that too. A machine's own podman keeps its own.
cgroup_parents_before=$(ls -d /sys/fs/cgroup/libpod_parent /sys/fs/cgroup/*/libpod_parent 2>/dev/null || true)
pods_made=()
remove_cgroups() {
  local parent pod
  for parent in /sys/fs/cgroup/libpod_parent /sys/fs/cgroup/*/libpod_parent; do
    [ -d "$parent" ] || continue
    if grep -qxF "$parent" <<<"$cgroup_parents_before"; then
      for pod in "${pods_made[@]}"; do
        [ -d "$parent/$pod" ] && find "$parent/$pod" -depth -type d -exec rmdir {} + 2>/dev/null
      done
    else
      find "$parent" -depth -type d -exec rmdir {} + 2>/dev/null
    fi
  done
  return 0
}
teardown() {
  podman pod rm --all --force --time 0 >/dev/null 2>&1 || true
  podman rm --all --force --time 0 >/dev/null 2>&1 || true
  podman rmi --all --force >/dev/null 2>&1 || true
  remove_cgroups
}
trap teardown EXIT
trap 'exit 1' INT TERM HUP

# podman's configuration, decided here. No network: nothing listens.
mkdir -p "$scratch/config" "$scratch/tmp" "$scratch/networks" "$scratch/volumes" "$scratch/state"
[ -d /var/lib/containers ] && mount --bind "$scratch/state" /var/lib/containers
export CONTAINERS_CONF=$scratch/config/containers.conf
export CONTAINERS_STORAGE_CONF=$scratch/config/storage.conf
export CONTAINERS_REGISTRIES_CONF=$scratch/config/registries.conf
export TMPDIR=$scratch/tmp
: >"$CONTAINERS_REGISTRIES_CONF"
# Without CAP_SYS_RESOURCE no limit can be raised, and podman asks for more
# than the machine's by default: the containers then get this process's
# limit of open files and, of processes, the highest of a few that a
# container can be given here (podman lowers its own before it starts the
# runtime), found by trying.
capabilities=$(awk '$1 == "CapEff:" { print $2 }' /proc/self/status)
limited=no
(((0x$capabilities >> 24 & 1) == 0)) && limited=yes
process_limits=("")
if [ "$limited" = yes ]; then
  process_limits=()
  for limit in "$(ulimit -Hu)" "$(cat /proc/sys/kernel/pid_max)" 32768 4096; do
    [ "$limit" != unlimited ] && process_limits+=("$limit")
  done
fi
write_containers_conf() {
  cat >"$CONTAINERS_CONF" <<EOF
[containers]
log_driver = "k8s-file"
netns = "none"
cgroups = "$1"
$([ -z "$2" ] || echo "default_ulimits = [\"nofile=$(ulimit -Hn):$(ulimit -Hn)\", \"nproc=$2:$2\"]")
[network]
network_config_dir = "$scratch/networks"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$scratch/events.log"
runtime = "runc"
tmp_dir = "$scratch/tmp"
volume_path = "$scratch/volumes"
EOF
}
# The overlay driver where the scratch folder's file system can be an
# overlay's upper layer, else vfs (slower, copies every layer).
driver=vfs
mkdir -p "$scratch/probe/lower" "$scratch/probe/upper" "$scratch/probe/work" "$scratch/probe/merged"
if mount -t overlay -o "lowerdir=$scratch/probe/lower,upperdir=$scratch/probe/upper,workdir=$scratch/probe/work" \
    brisklet-container-test "$scratch/probe/merged" 2>/dev/null; then
  umount "$scratch/probe/merged"
  driver=overlay
fi
rm -rf "$scratch/probe"
cat >"$CONTAINERS_STORAGE_CONF" <<EOF
[storage]
driver = "$driver"
graphroot = "$scratch/storage"
runroot = "$scratch/run"
EOF

# shellcheck source=tests/packaging/debian_root.sh
. "$here/debian_root.sh"
lower=$(cached_root image-base "")
echo "Debian root ready after $((SECONDS - started)) s"
# Control groups where the machine lets podman make them, else none (a
# container then stays in the test's).
runs() {
  write_containers_conf "$1" "$2"
  podman run --rm "$base" true 2>>"$scratch/probe.log"
}
write_containers_conf enabled "${process_limits[0]}"
tar -C "$lower" --numeric-owner -cf - . | podman import --quiet - "$base" >/dev/null
found=
for cgroups in enabled disabled; do
  for limit in "${process_limits[@]}"; do
    if runs "$cgroups" "$limit"; then
      found=yes
      break 2
    fi
  done
done
if [ -z "$found" ]; then
  echo "podman cannot run a container here:" >&2
  cat "$scratch/probe.log" >&2
  exit 1
fi
[ "$cgroups" = enabled ] || echo "podman runs without control groups here"
[ -z "$limit" ] || echo "containers get at most $limit processes here"

# The image, built with the README's command from a context laid out as the
# source tree after the package build (only what the Containerfile takes).
build_command=$(sed -n 's/^    \(podman build -f packaging\/container\/Containerfile .*\)$/\1/p' "$source_tree/README.md")
if ! [[ "$build_command" =~ ^podman\ build\ -f\ packaging/container/Containerfile\ --build-arg\ BASE=[^\ ]+\ -t\ brisklet\ \.$ ]]; then
  echo "the README's build command is not 'podman build -f packaging/container/Containerfile --build-arg BASE=... -t brisklet .': '$build_command'" >&2
  exit 1
fi
read -ra build <<<"$build_command"
mkdir -p "$scratch/context/build/package" "$scratch/context/packaging"
cp "$deb" "$scratch/context/build/package/"
cp -r "$source_tree/packaging/container" "$scratch/context/packaging/"
for ((i = 0; i < ${#build[@]}; i++)); do
  [[ "${build[i]}" == BASE=* ]] && build[i]=BASE=$base
done
if ! (cd "$scratch/context" && "${build[0]}" "${build[1]}" --network=none "${build[@]:2}") >"$scratch/build.log" 2>&1; then
  tail -n 30 "$scratch/build.log" >&2
  exit 1
fi
echo "image built after $((SECONDS - started)) s"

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
fails() { ! "$@" 2>/dev/null; }
expect() {
  if ! "$@"; then
    echo "  not so: $*"
    return 1
  fi
}

# run NAME [PODMAN-OPTIONS...] [-- SUPERVISOR-OPTIONS...]: a detached
# container of the image, with the test's job servers in /test.
run() {
  local name=$1 options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  podman run --detach --name "$name" --volume "$jobs:/test:ro" "${options[@]}" "$image" "$@" >/dev/null
}

# The container's processes as this namespace sees them: the supervisor is
# the container's init.
supervisor_pid() { podman inspect --format '{{.State.Pid}}' "$1"; }
children() { cat /proc/"$1"/task/*/children 2>/dev/null || true; }
# Fields of /proc/PID/stat after the command's name: 1 state, 2 parent,
# 3 process group, 4 session.
stat_field() { sed 's/^.*) //' /proc/"$1"/stat 2>/dev/null | cut -d' ' -f"$2"; }
descendants() {
  local child
  for child in $(children "$1"); do
    echo "$child"
    descendants "$child"
  done
}
# The job server is the supervisor's child that leads a process group; the
# supervisor's other children are orphans it adopted.
job_server_pid() {
  local supervisor child
  supervisor=$(supervisor_pid "$1") || return 1
  for child in $(children "$supervisor"); do
    [ "$(stat_field "$child" 3)" = "$child" ] && echo "$child" && return 0
  done
  return 1
}
orphans() {
  local supervisor child
  supervisor=$(supervisor_pid "$1") || return 1
  for child in $(children "$supervisor"); do
    [ "$(stat_field "$child" 3)" != "$child" ] && echo "$child"
  done
  return 0
}
job_server_running() { [ -n "$(job_server_pid "$1")" ]; }
orphans_at_least() { [ "$(orphans "$1" | wc -l)" -ge "$2" ]; }
orphans_exactly() { [ "$(orphans "$1" | wc -l)" -eq "$2" ]; }
# A helper of the job server in a session of its own.
session_helper() {
  local job child
  job=$(job_server_pid "$1") || return 1
  for child in $(children "$job"); do
    [ "$(stat_field "$child" 4)" = "$child" ] && echo "$child" && return 0
  done
  return 1
}
alive() { [ -e "/proc/$1" ]; }
all_gone() {
  local pid
  for pid in "$@"; do
    alive "$pid" && return 1
  done
  return 0
}
zombies_in() {
  local pid
  for pid in $(descendants "$1"); do
    [ "$(stat_field "$pid" 1)" = Z ] && echo "$pid"
  done
  return 0
}
no_zombie_in() { [ -z "$(zombies_in "$1")" ]; }
job_server_other_than() {
  local job
  job=$(job_server_pid "$1") && [ "$job" != "$2" ]
}
exit_code() { podman inspect --format '{{.State.ExitCode}}' "$1"; }
has_exited() { [ "$(podman inspect --format '{{.State.Status}}' "$1")" = exited ]; }
logged() { podman logs "$1" 2>&1 | grep -qF -- "$2"; }
logged_matches() { podman logs "$1" 2>&1 | grep -qE -- "$2"; }
healthy() { podman healthcheck run "$1" >/dev/null; }
health_checked() { podman run --detach --name "$1" --health-cmd "$health_check" --health-interval disable "${@:2}"; }

# The supervisor's messages and the job server's error lines reach the
# runtime's log by standard error, with no --log-stderr: a container has no
# /dev/log.
step_logs() {
  run brisklet-test || return 1
  wait_for "the job server" 60 job_server_running brisklet-test || return 1
  wait_for "the supervisor's start line in podman logs" 60 logged brisklet-test "Starting job service" || return 1
  wait_for "the job server's line in podman logs" 60 \
    logged_matches brisklet-test "job server [0-9]+ up, work area /var/lib/brisklet/work, server count 1"
}

# A configuration the supervisor refuses: status 4 and the reason in the log.
step_refused() {
  run brisklet-test -- --workarea / || return 1
  wait_for "the supervisor's end" 60 has_exited brisklet-test || return 1
  expect [ "$(exit_code brisklet-test)" = 4 ] || return 1
  expect logged brisklet-test "Work area is the root directory"
}

# "podman stop" (SIGTERM, SIGKILL after 10 s) ends the supervisor with status
# 0, not 137: the job server, its helper in a session of its own, an orphan
# it left and one an operator left with "podman exec" are ended by then.
step_stop() {
  run brisklet-test -- --executable /test/orphans || return 1
  wait_for "the job server's orphans" 60 orphans_at_least brisklet-test 4 || return 1
  podman exec brisklet-test sh -c 'sleep 100000 >/dev/null 2>&1 &' || return 1
  wait_for "the orphan of podman exec" 60 orphans_at_least brisklet-test 5 || return 1
  local supervisor job helper processes
  supervisor=$(supervisor_pid brisklet-test)
  job=$(job_server_pid brisklet-test)
  helper=$(session_helper brisklet-test)
  expect [ -n "$helper" ] || return 1
  processes=$(descendants "$supervisor")
  expect podman stop brisklet-test >/dev/null || return 1
  expect [ "$(exit_code brisklet-test)" = 0 ] || return 1
  # shellcheck disable=SC2086
  expect all_gone "$supervisor" "$job" "$helper" $processes || return 1
  expect logged_matches brisklet-test "Ended processes left by the job server: [1-9]"
}

# A job server that fails at once: after the sixth start in 120 s the
# supervisor gives up, and the container ends with status 1.
step_crash_loop() {
  run brisklet-test -- --executable /test/failing || return 1
  wait_for "the give-up" 120 has_exited brisklet-test || return 1
  expect [ "$(exit_code brisklet-test)" = 1 ] || return 1
  expect logged brisklet-test "Job service failing too frequently"
}

# Orphans that end are reaped by the supervisor: none stays a zombie.
step_no_zombie() {
  run brisklet-test -- --executable /test/orphans || return 1
  wait_for "the job server's orphans" 60 orphans_at_least brisklet-test 4 || return 1
  podman exec brisklet-test touch /var/lib/brisklet/work/release || return 1
  wait_for "the ended orphans' reap" 60 orphans_exactly brisklet-test 1 || return 1
  expect no_zombie_in "$(supervisor_pid brisklet-test)"
}

# A killed job server is started again, and what the old one left (its
# orphans, its helper) is ended with it.
step_killed_job_server() {
  run brisklet-test -- --executable /test/orphans || return 1
  wait_for "the job server's orphans" 60 orphans_at_least brisklet-test 4 || return 1
  local job left
  job=$(job_server_pid brisklet-test)
  left="$(orphans brisklet-test) $(session_helper brisklet-test)"
  kill -KILL "$job"
  wait_for "a new job server" 60 job_server_other_than brisklet-test "$job" || return 1
  # shellcheck disable=SC2086
  wait_for "the end of what the killed one left" 60 all_gone $left
}

# The health check on the metrics file: healthy while the job server runs;
# without the metrics file it cannot be.
step_health() {
  health_checked brisklet-test "$image" >/dev/null || return 1
  wait_for "a healthy container" 60 healthy brisklet-test || return 1
  health_checked brisklet-test-unwatched "$image" --metrics-file "" >/dev/null || return 1
  wait_for "the job server" 60 job_server_running brisklet-test-unwatched || return 1
  expect fails healthy brisklet-test-unwatched
}

# A read-only container with the work area and the metrics in tmpfs mounts.
step_read_only() {
  health_checked brisklet-test --read-only --tmpfs /var/lib/brisklet/work --tmpfs /var/lib/brisklet/metrics \
    "$image" >/dev/null || return 1
  wait_for "a healthy container" 60 healthy brisklet-test || return 1
  expect podman stop brisklet-test >/dev/null || return 1
  expect [ "$(exit_code brisklet-test)" = 0 ]
}

# The package's user, with the work area it owns in the image.
step_user() {
  health_checked brisklet-test --user brisklet "$image" >/dev/null || return 1
  wait_for "a healthy container" 60 healthy brisklet-test || return 1
  local user supervisor job
  user=$(podman exec brisklet-test id -u brisklet) || return 1
  supervisor=$(supervisor_pid brisklet-test)
  job=$(job_server_pid brisklet-test)
  expect [ "$user" != 0 ] || return 1
  expect [ "$(awk '$1 == "Uid:" { print $2 }' "/proc/$supervisor/status")" = "$user" ] || return 1
  expect [ "$(awk '$1 == "Uid:" { print $2 }' "/proc/$job/status")" = "$user" ] || return 1
  expect podman stop brisklet-test >/dev/null || return 1
  expect [ "$(exit_code brisklet-test)" = 0 ]
}

# The example pod: "podman kube play" starts it (its pause image built here
# from catatonit) and the liveness probe's command finds the job server up.
# "podman pod stop" stops the supervisor with SIGTERM, and it ends with
# status 0; "podman kube down" then removes the pod. (podman 4.3's kube down
# alone kills the pod's containers at once, with no grace period.)
pod_container=brisklet-supervisor
step_pod() {
  # Without a systemd to run its timers podman complains, and goes on.
  podman kube play --network none "$manifest" >"$scratch/kube.log" 2>&1 || { cat "$scratch/kube.log"; return 1; }
  pods_made+=("$(podman pod inspect --format '{{.ID}}' brisklet)")
  wait_for "the pod's job server" 60 job_server_running "$pod_container" || return 1
  expect [ -n "$(podman inspect --format '{{.Config.Healthcheck.Test}}' "$pod_container")" ] || return 1
  wait_for "the liveness probe's success" 60 healthy "$pod_container" || return 1
  local supervisor
  supervisor=$(supervisor_pid "$pod_container")
  expect podman pod stop brisklet >/dev/null 2>&1 || return 1
  expect [ "$(exit_code "$pod_container")" = 0 ] || return 1
  expect all_gone "$supervisor" || return 1
  expect podman kube down "$manifest" >/dev/null 2>&1 || return 1
  expect fails podman pod exists brisklet
}

steps=(
  logs:"podman logs holds the supervisor's messages and the job server's error lines"
  refused:"a refused configuration: status 4 and the reason in podman logs"
  stop:"podman stop: status 0, the job server, its session helper and the orphans ended"
  crash_loop:"a crash loop ends the container with status 1"
  no_zombie:"orphans that end are reaped: no zombie"
  killed_job_server:"a killed job server is restarted, what it left is ended"
  health:"the health check on the metrics file"
  read_only:"--read-only with tmpfs mounts for the work area and the metrics"
  user:"--user brisklet: the supervisor and the job server run as the package's user"
  pod:"the example pod: kube play, its liveness probe, a stop with status 0, kube down"
)

# BRISKLET_CONTAINER_TEST_STEPS="stop pod" runs only the steps named.
passed=0
failed=0
for entry in "${steps[@]}"; do
  name=${entry%%:*}
  description=${entry#*:}
  if [ -n "${BRISKLET_CONTAINER_TEST_STEPS:-}" ] && [[ " $BRISKLET_CONTAINER_TEST_STEPS " != *" $name "* ]]; then
    continue
  fi
  step_started=$SECONDS
  if "step_$name"; then
    passed=$((passed + 1))
    echo "ok: $description ($((SECONDS - step_started)) s)"
  else
    failed=$((failed + 1))
    echo "FAILED: $description"
    for container in $(podman ps --all --format '{{.Names}}'); do
      echo "  | $container: $(podman inspect --format '{{.State.Status}} {{.State.ExitCode}}' "$container")"
      podman logs --tail 20 "$container" 2>&1 | sed 's/^/  |   /'
    done
  fi
  podman pod rm --all --force --time 0 >/dev/null 2>&1 || true
  podman rm --all --force --time 0 >/dev/null 2>&1 || true
done

echo "container test: $((SECONDS - started)) s in all"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
