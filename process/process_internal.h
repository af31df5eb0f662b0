#pragma once

// Shared between the files of the process machine; not for its users.

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>

#include "process/process_machine.h"

// Completion and failure callbacks that the start installs on the output
// handles; each records the read in `state` and hands it to the user.
void stdout_read_done(IoHandle* handle);
void stdout_failed(IoHandle* handle, int error);
void first_stderr_read_done(IoHandle* handle);
void stderr_read_done(IoHandle* handle);
void stderr_failed(IoHandle* handle, int error);

// Completion and failure callbacks of the exit handle.
void child_exit_seen(IoHandle* handle);
void exit_watch_failed(IoHandle* handle, int error);

// Sends `signal` to the child alone, through its pidfd where it has one, so
// that the signal can only reach that very process. 0, or the error.
int signal_child(const ProcessMachine* machine, int signal);

// Lets go of the child's pidfd: removes the exit handle (which closes it) or
// closes the pidfd of a handle that was never registered.
void release_exit_handle(ProcessMachine* machine);

// Kills the child and its process group with SIGKILL and reaps the child
// with a blocking wait; the wait status is left in `status`, uninterpreted.
bool kill_and_reap(ProcessMachine* machine, int* status, Failure* failure);

// Calls on_termination with the end that a wait status describes.
void report_wait_status(ProcessMachine* machine, int status);

// The child side of a start, between fork and exec; never returns.
struct ChildPipeEnds {
  int stdin_read;
  int stdout_write;
  int stderr_write;
  int stdin_write;    // the parent's ends, closed first
  int stdout_read;
  int stderr_read;
};
// `parent` is the parent's pid, taken before the fork.
[[noreturn]] void run_child_side(const ChildPipeEnds* ends, const ProcessStartInfo* info, pid_t parent);
