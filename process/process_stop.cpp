// SPDX-License-Identifier: MIT
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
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
  machine->state &= ~PM_UNREAPED;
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
  // a later stop; a wait that failed leaves nothing of ours to reap.
  if ((machine->state & PM_UNREAPED) != 0) {
    Failure failure;
    int status = 0;
    bool reaped = kill_and_reap(machine, &status, &failure);
    if (reaped || failure.kind == FAILURE_RETURN_CODE_COLLECTION) machine->state &= ~(PM_RUNNING | PM_UNREAPED);
  }
  // After the kill: the pidfd is how the child is signalled.
  release_exit_handle(machine);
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
