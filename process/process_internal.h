// SPDX-License-Identifier: MIT
#pragma once

// Shared between the files of the process machine and its white-box tests;
// not installed, not for its users.

#include <errno.h>
#include <stdint.h>
#include <signal.h>
#include <sys/types.h>

#include "process/process_machine.h"

// Internal to this tree: kept out of the names a program that links the
// installed libraries uses.
namespace brisklet_internal {

// ProcessMachine::state on one page. Every bit is cleared by the start
// (process_start.cpp, initialise); the table says who sets it afterwards and
// who clears it before the next start. "start" is process_start.cpp,
// "output" process_output.cpp, "stop" process_stop.cpp; (public) bits are
// declared in process_machine.h.
//
//   bit     name                  meaning                                  set by              cleared by
//   0x0001  PM_STDOUT_READING     a stdout read is out and not yet         start (register),   output (a read that
//                                 answered by a continue, or stdout ended  output (re-arm)     did not end it)
//   0x0002  PM_STDERR_READING     the same for stderr                      as stdout           as stdout
//   0x0004  PM_RUNNING (public)   the child exists, its end not reported   start (vfork)       output (outcome,
//                                                                                              report), stop
//   0x0008  PM_STDIN_REGISTERED   the stdin handle is in the loop          start               stop, close_stdin
//   0x0010  PM_STDOUT_REGISTERED  the stdout handle is in the loop         start               stop
//   0x0020  PM_STDERR_REGISTERED  the stderr handle is in the loop         start               stop
//   0x0040  PM_POLL_REGISTERED    the poll timer is in the loop            output (polling)    stop
//           (public)
//           (every registration bit is also cleared by start's undo of a
//           failed registration and by process_machine_forget_registration)
//   0x0080  PM_STDOUT_ENDED       stdout reached its end, or its read      output              start only
//                                 failed
//   0x0100  PM_STDERR_ENDED       the same for stderr                      output              start only
//   0x0200  PM_STDOUT_HOLD        the user holds stdout back: a continue   the user            the user
//           (public)              leaves it un-armed
//   0x0400  PM_STDERR_HOLD        the same for stderr                      the user            the user
//           (public)
//   0x0800  PM_REPORT_PENDING     `outcome` holds a start failure that     output (the         output (delivered)
//                                 waits for both pipes to end              report)
//   0x1000  PM_EXIT_WATCHED       exit_handle.fd holds the child's pidfd   start               stop (release)
//   0x2000  PM_EXIT_REGISTERED    the loop watches that pidfd              start               stop (release)
//           (public)
//   0x4000  PM_EXIT_SEEN          the pidfd said the child ended; what     output              start only
//                                 the pipes held then is being read out
//   0x8000  PM_UNREAPED (public)  the child is not reaped: running, or a   start (vfork)       stop (after the
//                                 reported zombie pinning pid and group,                       group kill), reap,
//                                 or killed and not yet reapable                               output (failed wait)
//   0x10000 PM_KILLED             the child and its group have had their   stop, output (a     reap, stop (once
//                                 SIGKILL; it is not signalled again       start-failure       reaped)
//                                                                          report)
//
// PM_CALLER_REGISTERED and PM_REGISTRATION_BITS below are the groups that
// process_machine_run_handles sets and process_machine_forget_registration
// clears. Invariants: PM_RUNNING implies PM_UNREAPED; PM_EXIT_REGISTERED
// implies PM_EXIT_WATCHED; a READING bit stays set once its ENDED bit is;
// PM_KILLED implies PM_UNREAPED.

// The machine's own bits of ProcessMachine::state, beside the public ones in
// process_machine.h.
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
constexpr uint32_t PM_KILLED = 0x10000;        // the child has had its SIGKILL and waits to be reaped

static_assert(
    ((PM_STDOUT_READING | PM_STDERR_READING | PM_STDIN_REGISTERED | PM_STDOUT_REGISTERED | PM_STDERR_REGISTERED |
      PM_STDOUT_ENDED | PM_STDERR_ENDED | PM_REPORT_PENDING | PM_EXIT_WATCHED | PM_EXIT_SEEN | PM_KILLED) &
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

// Kills the child and its process group with SIGKILL, once, and reaps the
// child if it can be reaped without waiting: a child that a stopped tracer
// holds, or that sleeps uninterruptibly, is left with PM_UNREAPED and
// PM_KILLED for process_machine_reap. Only while PM_UNREAPED is set. False
// when the kill failed: the child is then neither killed nor reaped.
bool kill_and_try_reap(ProcessMachine* machine);

// waitpid with __WALL added to `options`; not repeated on EINTR, so that a
// signal can end a blocking wait. `reaped` tells whether a child was reported.
// Error untouched on success.
bool wait_child(pid_t pid, int* status, int options, bool* reaped, int* error);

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

}  // namespace brisklet_internal
