// SPDX-License-Identifier: MIT
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "eventloop/handle_internal.h"
#include "system/descriptor_internal.h"
#include "process/process_internal.h"

using namespace brisklet_internal;

namespace {

constexpr uint32_t first_read_request = IO_REQ_READ | IO_REQ_PARTIAL | IO_REQ_DEFER;

// The six pipe descriptors of a start, -1 where none is held. Until the
// handles take over the parent's ends, this record owns all of them.
struct StartPipes {
  int stdin_fds[2];
  int stdout_fds[2];
  int stderr_fds[2];
};

void close_if_open(int* fd) {
  if (*fd < 0) return;
  close_retrying(*fd);
  *fd = -1;
}

void close_all(StartPipes* pipes) {
  int* const all[] = {pipes->stdin_fds, pipes->stdout_fds, pipes->stderr_fds};
  for (int* fds : all) {
    close_if_open(&fds[0]);
    close_if_open(&fds[1]);
  }
}

// Creates one pipe and prepares the parent's end of it (index 0 for a read
// end, 1 for a write end). On failure whatever is still open stays in `fds`
// for the caller's clean-up.
bool open_pipe(int fds[2], int parent_index, Failure* failure) {
  if (pipe(fds) == -1) {
    fds[0] = fds[1] = -1;
    return fail(failure, FAILURE_PIPE_WAIT, errno);
  }
  int error = 0;
  if (!set_nonblocking_cloexec(fds[parent_index], &error)) {
    fds[parent_index] = -1;  // already closed by the failed set-up
    return fail(failure, FAILURE_PIPE_SETUP, error);
  }
  return true;
}

// A handle of the machine, not yet registered: the pipes and the pidfd.
IoHandle machine_handle(ProcessMachine* machine, IoFailureCallback on_failure, IoCompleteCallback on_complete,
                        unsigned char* buffer, uint32_t size, uint32_t request) {
  return io_handle_make(on_failure, on_complete, machine, -1, IO_POLLABLE, buffer, size, IoTime{0, 0}, request);
}

void initialise(ProcessMachine* machine, const ProcessStartInfo* info) {
  machine->state = 0;
  machine->stdin_handle = machine_handle(machine, info->on_stdin_failure, info->on_stdin_done, nullptr, 0, 0);
  machine->stdout_handle = machine_handle(machine, output_read_failed, output_read_done, info->stdout_buffer,
                                          info->stdout_size, first_read_request);
  machine->stderr_handle = machine_handle(machine, output_read_failed, first_stderr_read_done, info->stderr_buffer,
                                          info->stderr_size, first_read_request);
  machine->user_value = info->user_value;
  machine->stdout_buffer = info->stdout_buffer;
  machine->stderr_buffer = info->stderr_buffer;
  machine->stdout_size = info->stdout_size;
  machine->stderr_size = info->stderr_size;
  machine->on_termination = info->on_termination;
  machine->on_stdout_data = info->on_stdout_data;
  machine->on_stdout_failure = info->on_stdout_failure;
  machine->on_stderr_data = info->on_stderr_data;
  machine->on_stderr_failure = info->on_stderr_failure;
  // IO_REQ_WAITED alone is not started by the registration: the first
  // readiness event, the child's end, completes it.
  machine->exit_handle = machine_handle(machine, exit_watch_failed, child_exit_seen, nullptr, 0, IO_REQ_WAITED);
  machine->stdout_unread = 0;
  machine->stderr_unread = 0;
}

// The child is made with vfork: it runs in the parent's memory, and the
// parent waits, until it has exec'd or exited. A copy of the parent's address
// space, which fork makes and the exec throws away a moment later, costs more
// than all the rest of a restart. Sharing the memory has two conditions. No
// signal handler may run in the child, where it would act on the parent's
// memory: every signal stays blocked until the child has reset the handlers.
// And the child writes only its own stack: what it needs is made ready here,
// before the vfork, and it only reads that.
pid_t start_child(const StartPipes* pipes, const ProcessStartInfo* info) {
  sigset_t all, caller_mask;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &caller_mask);
  const sigset_t* program_mask = info->signal_mask != nullptr ? info->signal_mask : &caller_mask;
  const ChildPipeEnds ends = {pipes->stdin_fds[0], pipes->stdout_fds[1], pipes->stderr_fds[1],
                              pipes->stdin_fds[1], pipes->stdout_fds[0], pipes->stderr_fds[0]};
  pid_t parent = getpid();
  pid_t pid = vfork();
  if (pid == 0) run_child_side(&ends, info, parent, program_mask);
  int error = errno;  // a failed vfork's, which restoring the mask must not lose
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  errno = error;
  return pid;
}

// A pidfd tells the loop of the child's end however long others hold its
// pipes, and signals sent through it can reach no other process. Without
// one (kernels before 5.3, or no descriptor left) the machine falls back to
// watching the pipes end and polling.
void watch_exit(ProcessMachine* machine) {
  long fd = syscall(SYS_pidfd_open, machine->pid, 0);
  if (fd < 0) return;
  machine->exit_handle.fd = static_cast<int>(fd);
  machine->state |= PM_EXIT_WATCHED;
}

bool open_pipes(StartPipes* pipes, Failure* failure) {
  if (!open_pipe(pipes->stdin_fds, 1, failure)) return false;
  if (!open_pipe(pipes->stdout_fds, 0, failure)) return false;
  return open_pipe(pipes->stderr_fds, 0, failure);
}

// Undoes a start whose handles could not all be registered: the child dies
// with its group, the registered handles are removed (closing their
// descriptors) and the rest are closed here.
void undo_registration(ProcessMachine* machine) {
  int status = 0;
  Failure ignored;
  kill_and_reap(machine, &status, &ignored);
  struct {
    IoHandle* handle;
    uint32_t bit;
  } const handles[] = {{&machine->stdin_handle, PM_STDIN_REGISTERED},
                       {&machine->stdout_handle, PM_STDOUT_REGISTERED},
                       {&machine->stderr_handle, PM_STDERR_REGISTERED}};
  for (const auto& entry : handles) {
    if ((machine->state & entry.bit) != 0) {
      io_handle_remove(entry.handle);
    } else {
      close_retrying(entry.handle->fd);
    }
    entry.handle->fd = -1;
  }
  release_exit_handle(machine);
  machine->state &= ~(PM_RUNNING | PM_UNREAPED | PM_REGISTRATION_BITS | PM_STDOUT_READING | PM_STDERR_READING);
}

bool register_handles(ProcessMachine* machine, EventLoop* loop, Failure* failure) {
  int error = 0;
  if (!event_loop_add(loop, &machine->stdin_handle, &error)) {
    return fail(failure, FAILURE_MACHINE_CREATION, error);
  }
  machine->state |= PM_STDIN_REGISTERED;
  if (!event_loop_add(loop, &machine->stdout_handle, &error)) {
    return fail(failure, FAILURE_MACHINE_CREATION, error);
  }
  machine->state |= PM_STDOUT_REGISTERED | PM_STDOUT_READING;
  if (!event_loop_add(loop, &machine->stderr_handle, &error)) {
    return fail(failure, FAILURE_MACHINE_CREATION, error);
  }
  machine->state |= PM_STDERR_REGISTERED | PM_STDERR_READING;
  if ((machine->state & PM_EXIT_WATCHED) == 0) return true;
  if (!event_loop_add(loop, &machine->exit_handle, &error)) {
    return fail(failure, FAILURE_MACHINE_CREATION, error);
  }
  machine->state |= PM_EXIT_REGISTERED;
  return true;
}

// The caller hands the three pipe handles to event_loop_run, which
// registers them and starts their first reads.
void mark_caller_registered(ProcessMachine* machine) { machine->state |= PM_CALLER_REGISTERED; }

}  // namespace

bool process_machine_start(ProcessMachine* machine, const ProcessStartInfo* info, Failure* failure) {
  initialise(machine, info);
  StartPipes pipes = {{-1, -1}, {-1, -1}, {-1, -1}};
  if (!open_pipes(&pipes, failure)) {
    close_all(&pipes);
    return false;
  }
  fflush(nullptr);
  machine->pid = start_child(&pipes, info);
  if (machine->pid == -1) {
    int error = errno;
    close_all(&pipes);
    return fail(failure, FAILURE_CHILD_START, error);
  }
  // By the time vfork returns, the child leads a group of its own (or has
  // already exited, its set-up failed), so a stop right after the start
  // reaches it with the group kill.
  machine->state |= PM_RUNNING | PM_UNREAPED;
  watch_exit(machine);
  close_if_open(&pipes.stdin_fds[0]);
  close_if_open(&pipes.stdout_fds[1]);
  close_if_open(&pipes.stderr_fds[1]);
  machine->stdin_handle.fd = pipes.stdin_fds[1];
  machine->stdout_handle.fd = pipes.stdout_fds[0];
  machine->stderr_handle.fd = pipes.stderr_fds[0];
  if (info->loop == nullptr) return true;
  if (register_handles(machine, info->loop, failure)) return true;
  undo_registration(machine);
  return false;
}

void process_machine_run_handles(ProcessMachine* machine, IoHandle* handles[PROCESS_MACHINE_RUN_HANDLES]) {
  int count = 0;
  handles[count++] = &machine->stdin_handle;
  handles[count++] = &machine->stdout_handle;
  handles[count++] = &machine->stderr_handle;
  mark_caller_registered(machine);
  if ((machine->state & PM_EXIT_WATCHED) != 0) {
    handles[count++] = &machine->exit_handle;
    machine->state |= PM_EXIT_REGISTERED;
  }
  handles[count] = nullptr;
}

void process_machine_forget_registration(ProcessMachine* machine) { machine->state &= ~PM_REGISTRATION_BITS; }
