// SPDX-License-Identifier: MIT
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/descriptor_internal.h"
#include "process/process_internal.h"

using namespace brisklet_internal;

namespace {

// The child leads its own process group, so this reaches every descendant
// that has not moved to a group of its own. ESRCH means the group is gone
// already, which is what the caller wants; 0 otherwise, or the error. Called
// only while the child is unreaped: a zombie keeps its pid, and with it the
// id of the group it led, from passing to another process, so the kill
// reaches only this child's group.
int kill_group(const ProcessMachine* machine) {
  if (!sys_failed(kill(-machine->pid, SIGKILL))) return 0;
  if (errno == ESRCH) return 0;
  return errno;
}

// Only while the child is unreaped is its pid surely still ours to signal.
// The group kill misses a child that has moved to another group, and the
// blocking reap after it would then wait for good, so the child is killed by
// its pid as well. 0, or the error of the first kill that failed.
int kill_child_and_group(const ProcessMachine* machine) {
  int error = kill_group(machine);
  if (error != 0) return error;
  // ESRCH here can only mean the child has died already; the reap collects it.
  error = signal_child(machine, SIGKILL);
  return error == ESRCH ? 0 : error;
}

// Reaps the killed child if the kernel lets us without waiting. A wait that
// fails finds no child of ours by that number (reaped behind the machine's
// back): it pins nothing any more either way. True when no child is left.
bool try_reap(ProcessMachine* machine) {
  int status = 0;
  bool reaped = false;
  int error = 0;
  if (wait_child(machine->pid, &status, WNOHANG, &reaped, &error) && !reaped) return false;
  machine->state &= ~(PM_RUNNING | PM_UNREAPED | PM_KILLED);
  return true;
}

// A killed child ends within microseconds as a rule, and is waited for that
// long, so that a stop usually leaves nothing to reap. Not for ever: a child
// in an uninterruptible sleep dies only when the sleep ends. One that has
// ended is not waited for at all: if it cannot be reaped, a tracer holds its
// end back, for as long as the tracer likes.
constexpr long dying_patience_ns = 250000000;
constexpr long first_pause_ns = 20000;
constexpr long longest_pause_ns = 10000000;

long nanoseconds_since(const timespec& start) {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

// The pidfd turns readable once the child has ended, reapable or not.
void wait_for_pidfd(int pidfd, const timespec& start) {
  for (;;) {
    long left = dying_patience_ns - nanoseconds_since(start);
    if (left <= 0) return;
    pollfd ended = {pidfd, POLLIN, 0};
    int result = poll(&ended, 1, static_cast<int>(left / 1000000) + 1);
    if (result >= 0 || errno != EINTR) return;
  }
}

void wait_while_dying(ProcessMachine* machine) {
  timespec start = {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  if ((machine->state & PM_EXIT_WATCHED) != 0) {
    wait_for_pidfd(machine->exit_handle.fd, start);
    try_reap(machine);
    return;
  }
  // Without a pidfd the reap itself is the only sign of the end.
  for (long pause = first_pause_ns; nanoseconds_since(start) < dying_patience_ns;) {
    timespec pause_time = {0, pause};
    nanosleep(&pause_time, nullptr);
    if (try_reap(machine)) return;
    if (pause < longest_pause_ns) pause *= 2;
  }
}

void remove_if_registered(ProcessMachine* machine, IoHandle* handle, uint32_t bit) {
  if ((machine->state & bit) == 0) return;
  io_handle_remove(handle);
  machine->state &= ~bit;
}

}  // namespace

int brisklet_internal::signal_child(const ProcessMachine* machine, int signal) {
  long result = (machine->state & PM_EXIT_WATCHED) != 0
                    ? syscall(SYS_pidfd_send_signal, machine->exit_handle.fd, signal, nullptr, 0)
                    : kill(machine->pid, signal);
  return sys_failed(result) ? errno : 0;
}

void brisklet_internal::release_exit_handle(ProcessMachine* machine) {
  if ((machine->state & PM_EXIT_REGISTERED) != 0) {
    io_handle_remove(&machine->exit_handle);
  } else if ((machine->state & PM_EXIT_WATCHED) != 0) {
    close_retrying(machine->exit_handle.fd);
  }
  machine->exit_handle.fd = -1;
  machine->state &= ~(PM_EXIT_REGISTERED | PM_EXIT_WATCHED);
}

bool brisklet_internal::kill_and_reap(ProcessMachine* machine, int* status, Failure* failure) {
  int error = kill_child_and_group(machine);
  if (error != 0) return fail(failure, FAILURE_CHILD_TERMINATION, error);
  bool reaped = false;
  if (!wait_child(machine->pid, status, 0, &reaped, &error)) {
    return fail(failure, FAILURE_RETURN_CODE_COLLECTION, error);
  }
  if (!reaped) return fail(failure, FAILURE_CHILD_TERMINATION, ECHILD);
  machine->state &= ~(PM_UNREAPED | PM_KILLED);
  return true;
}

bool brisklet_internal::kill_and_try_reap(ProcessMachine* machine) {
  // Killed before: it has had its moment to die, and is only looked at.
  if ((machine->state & PM_KILLED) != 0) {
    try_reap(machine);
    return true;
  }
  if (kill_child_and_group(machine) != 0) return false;
  machine->state |= PM_KILLED;
  if (!try_reap(machine)) wait_while_dying(machine);
  return true;
}

void process_machine_stop(ProcessMachine* machine) {
  remove_if_registered(machine, &machine->stdin_handle, PM_STDIN_REGISTERED);
  remove_if_registered(machine, &machine->stdout_handle, PM_STDOUT_REGISTERED);
  remove_if_registered(machine, &machine->stderr_handle, PM_STDERR_REGISTERED);
  remove_if_registered(machine, &machine->poll_timer, PM_POLL_REGISTERED);
  // Running, or ended and reported but still a zombie: either way the
  // group goes first and the reap comes after, so that the group's id is
  // still pinned when it is signalled. A kill that failed leaves the child to
  // a later stop. A killed child is reaped only if that needs no wait: a
  // stopped tracer can hold its end back from us for as long as it likes,
  // and the caller's loop must go on meanwhile (process_machine_reap).
  if ((machine->state & PM_UNREAPED) != 0 && kill_and_try_reap(machine)) machine->state &= ~PM_RUNNING;
  // After the kill: the pidfd is how the child is signalled.
  release_exit_handle(machine);
}

bool process_machine_reap(ProcessMachine* machine) {
  if ((machine->state & PM_UNREAPED) == 0) return true;
  // A child that has not been killed is still the machine's to watch.
  if ((machine->state & PM_KILLED) == 0) return false;
  return try_reap(machine);
}

bool process_machine_terminate(ProcessMachine* machine, Failure* failure) {
  if ((machine->state & PM_RUNNING) == 0) return fail(failure, FAILURE_ALREADY_TERMINATED, 0);
  int status = 0;
  if (!kill_and_reap(machine, &status, failure)) return false;
  machine->state &= ~PM_RUNNING;
  report_wait_status(machine, status);
  return true;
}

bool process_machine_signal(ProcessMachine* machine, uint32_t code, Failure* failure) {
  static const int signals[] = {SIGHUP, SIGINT, SIGABRT, SIGKILL, SIGTERM};
  if (code >= sizeof signals / sizeof signals[0]) return fail(failure, FAILURE_CHILD_TERMINATION, EINVAL);
  // After the reap (or a failed fork, which leaves pid -1, and kill(-1)
  // reaches every process we may signal) the number is no longer our child's.
  if ((machine->state & PM_RUNNING) == 0) return fail(failure, FAILURE_CHILD_TERMINATION, ESRCH);
  int error = signal_child(machine, signals[code]);
  if (error != 0) return fail(failure, FAILURE_CHILD_TERMINATION, error);
  failure->system_error = 0;
  return true;
}

void process_machine_close_stdin(ProcessMachine* machine) {
  remove_if_registered(machine, &machine->stdin_handle, PM_STDIN_REGISTERED);
}
