#include <errno.h>
#include <signal.h>

#include "eventloop/descriptor.h"
#include "process/process_internal.h"

namespace {

bool fail(Failure* failure, FailureKind kind, int error) {
  failure->kind = kind;
  failure->system_error = error;
  return false;
}

// The child leads its own process group, so this reaches every descendant
// that has not moved to a group of its own. ESRCH means the group is gone
// already, which is what the caller wants; 0 otherwise, or the error.
int kill_group(const ProcessMachine* machine) {
  if (!call_failed(kill(-machine->pid, SIGKILL))) return 0;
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
  if (!call_failed(kill(machine->pid, SIGKILL))) return 0;
  if (errno == ESRCH) return 0;
  return errno;
}

void remove_if_registered(ProcessMachine* machine, IoHandle* handle, uint32_t bit) {
  if ((machine->state & bit) == 0) return;
  io_handle_remove(handle);
  machine->state &= ~bit;
}

}  // namespace

bool kill_and_reap(ProcessMachine* machine, int* status, Failure* failure) {
  int error = kill_child_and_group(machine);
  if (error != 0) return fail(failure, FAILURE_CHILD_TERMINATION, error);
  bool reaped = false;
  if (!wait_child(machine->pid, status, 0, &reaped, &error)) {
    return fail(failure, FAILURE_RETURN_CODE_COLLECTION, error);
  }
  if (!reaped) return fail(failure, FAILURE_CHILD_TERMINATION, ECHILD);
  return true;
}

void process_machine_stop(ProcessMachine* machine) {
  remove_if_registered(machine, &machine->stdin_handle, PM_STDIN_REGISTERED);
  remove_if_registered(machine, &machine->stdout_handle, PM_STDOUT_REGISTERED);
  remove_if_registered(machine, &machine->stderr_handle, PM_STDERR_REGISTERED);
  remove_if_registered(machine, &machine->poll_timer, PM_POLL_REGISTERED);
  if ((machine->state & PM_RUNNING) == 0) return;
  if (kill_child_and_group(machine) != 0) return;
  int status = 0;
  bool reaped = false;
  int error = 0;
  wait_child(machine->pid, &status, 0, &reaped, &error);
  machine->state &= ~PM_RUNNING;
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
  if (call_failed(kill(machine->pid, signals[code]))) {
    return fail(failure, FAILURE_CHILD_TERMINATION, errno);
  }
  failure->system_error = 0;
  return true;
}

void process_machine_close_stdin(ProcessMachine* machine) {
  remove_if_registered(machine, &machine->stdin_handle, PM_STDIN_REGISTERED);
}
