// SPDX-License-Identifier: MIT
#pragma once

// Shared between the files of the process machine and its white-box tests;
// not installed, not for its users.

#include <errno.h>
#include <stdint.h>
#include <signal.h>
#include <sys/types.h>

#include "process/process_machine.h"

// The machine's own bits of ProcessMachine::state, beside the public ones in
// process_machine.h; the start clears them all.
constexpr uint32_t PM_STDOUT_READING = 0x001;  // a stdout read is out, unanswered by a continue, or stdout ended
constexpr uint32_t PM_STDERR_READING = 0x002;  // the same for stderr
constexpr uint32_t PM_STDIN_REGISTERED = 0x008;
constexpr uint32_t PM_STDOUT_REGISTERED = 0x010;
constexpr uint32_t PM_STDERR_REGISTERED = 0x020;
constexpr uint32_t PM_STDOUT_ENDED = 0x080;  // end of stream, or the read failed
constexpr uint32_t PM_STDERR_ENDED = 0x100;
constexpr uint32_t PM_REPORT_PENDING = 0x800;  // `outcome` holds a start failure not yet delivered
constexpr uint32_t PM_EXIT_WATCHED = 0x1000;   // exit_handle holds the child's pidfd
constexpr uint32_t PM_EXIT_SEEN = 0x4000;      // the pidfd said the child ended; the pipes are being read out

static_assert(
    ((PM_STDOUT_READING | PM_STDERR_READING | PM_STDIN_REGISTERED | PM_STDOUT_REGISTERED | PM_STDERR_REGISTERED |
      PM_STDOUT_ENDED | PM_STDERR_ENDED | PM_REPORT_PENDING | PM_EXIT_WATCHED | PM_EXIT_SEEN) &
     (PM_RUNNING | PM_POLL_REGISTERED | PM_STDOUT_HOLD | PM_STDERR_HOLD | PM_EXIT_REGISTERED | PM_UNREAPED)) == 0,
    "a private state bit shares its value with a public one");

// What process_machine_run_handles sets once the caller is to hand the three
// pipe handles to event_loop_run itself, and what
// process_machine_forget_registration clears after that run has failed.
constexpr uint32_t PM_CALLER_REGISTERED =
    PM_STDIN_REGISTERED | PM_STDOUT_REGISTERED | PM_STDERR_REGISTERED | PM_STDOUT_READING | PM_STDERR_READING;
constexpr uint32_t PM_REGISTRATION_BITS =
    PM_STDIN_REGISTERED | PM_STDOUT_REGISTERED | PM_STDERR_REGISTERED | PM_POLL_REGISTERED | PM_EXIT_REGISTERED;

// Fills `failure` and returns false, so that a failing step reads as one return.
inline bool fail(Failure* failure, FailureKind kind, int error) {
  failure->kind = kind;
  failure->system_error = error;
  return false;
}

// Completion and failure callbacks that the start installs on both output
// handles; each records the read in `state` and hands it to the user's
// callback of that stream.
void output_read_done(IoHandle* handle);
void output_read_failed(IoHandle* handle, int error);
// The first read of the error output, which may carry a start-failure report.
void first_stderr_read_done(IoHandle* handle);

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
// with a blocking wait, clearing PM_UNREAPED; the wait status is left in
// `status`, uninterpreted. Only while PM_UNREAPED is set.
bool kill_and_reap(ProcessMachine* machine, int* status, Failure* failure);

// Calls on_termination with the end that a wait status describes.
void report_wait_status(ProcessMachine* machine, int status);

// Calls on_termination with the end that a wait without reaping found.
void report_child_end(ProcessMachine* machine, const siginfo_t* end);

// The child side of a start, between vfork and exec; never returns.
struct ChildPipeEnds {
  int stdin_read;
  int stdout_write;
  int stderr_write;
  int stdin_write;  // the parent's ends, closed first
  int stdout_read;
  int stderr_read;
};
// `parent` is the parent's pid, taken before the vfork; `mask` is the signal
// mask the program starts with. The child runs in the parent's memory with
// every signal blocked, and writes nothing but its own stack.
[[noreturn]] void run_child_side(const ChildPipeEnds* ends, const ProcessStartInfo* info, pid_t parent,
                                 const sigset_t* mask);
