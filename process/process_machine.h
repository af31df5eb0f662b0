// SPDX-License-Identifier: MIT
#pragma once

// One child process with pipes on its standard input, output and error, driven
// by the event loop. The user drives the output side: every data callback ends
// with process_machine_continue, which re-arms the reads. The child's end is
// learnt from a pidfd that the loop watches; once what the pipes held at that
// moment has been read, the end is reported once through on_termination. On
// kernels without pidfds the end is found once both output pipes have ended,
// by a look and then a poll every millisecond. The child stays unreaped from
// its outcome until the stop: as a zombie it keeps its pid and its process
// group's id from passing to another process, so the stop's kill of the
// group can reach nothing but what the child left in it. The machine may be
// stopped and started again in the same record from inside any of its
// callbacks; every start must be preceded by a stop of the previous child.

#include <signal.h>
#include <stdint.h>

// Relative to this header, so that the same lines work in the source tree and
// installed under include/brisklet/.
#include "../eventloop/event_loop.h"
#include "failure.h"

struct ProcessMachine;

// Exactly one field is non-null. The values live in the reporting operation's
// frame or in the machine and are valid only during on_termination.
struct ProcessOutcome {
  int32_t* exit_code;    // the child exited with this status (0..255)
  int32_t* signal;       // the child was ended by this signal
  int32_t* start_error;  // the child could not exec; the error from its start-failure report
  Failure* failure;      // the end could not be observed
};

using ProcessTerminationCallback = void (*)(ProcessMachine* machine, ProcessOutcome outcome);

// Read only during process_machine_start. The buffers must outlive the reads.
struct ProcessStartInfo {
  EventLoop* loop;  // null: the handles are left for the caller to register
  const char* executable;
  char* const* arguments;            // null-terminated, element 0 included
  char* const* environment;          // null-terminated
  const char* working_directory;     // null: the child stays where the parent is
  uint32_t user_value;               // kept, never interpreted
  IoCompleteCallback on_stdin_done;  // may be null when nothing is ever written
  IoCompleteCallback on_stdout_data;
  IoCompleteCallback on_stderr_data;
  IoFailureCallback on_stdin_failure;
  IoFailureCallback on_stdout_failure;  // also: the exit poll timer could not be registered
  IoFailureCallback on_stderr_failure;
  ProcessTerminationCallback on_termination;
  unsigned char* stdout_buffer;
  unsigned char* stderr_buffer;
  uint32_t stdout_size;
  uint32_t stderr_size;
  const sigset_t* signal_mask;  // the mask the program starts with; null: the caller's
};

// Owned by the user and reused for every start. Each handle's context points
// back to the machine.
struct ProcessMachine {
  IoHandle stdin_handle;   // parent's (write) end of the child's standard input
  IoHandle stdout_handle;  // parent's (read) end of the child's standard output
  IoHandle stderr_handle;  // parent's (read) end of the child's error output
  IoHandle poll_timer;     // polls for the child's end once both pipes have ended
  IoHandle exit_handle;    // the child's pidfd, readable once the child has ended
  ProcessOutcome outcome;  // a start failure waiting for both pipes to end
  int32_t start_error;     // the number of that start-failure report
  uint32_t user_value;
  // The next read of each stream is armed with whatever these hold at that
  // moment, so a user may move and shrink them between reads.
  unsigned char* stdout_buffer;
  unsigned char* stderr_buffer;
  uint32_t stdout_size;
  uint32_t stderr_size;
  ProcessTerminationCallback on_termination;
  IoCompleteCallback on_stdout_data;
  IoFailureCallback on_stdout_failure;
  IoCompleteCallback on_stderr_data;
  IoFailureCallback on_stderr_failure;
  int32_t pid;     // -1 after a failed fork
  uint32_t state;  // PM_ bits
  // Once the child's end is seen: what each pipe still held then, and is yet
  // to be read before the end is reported.
  uint32_t stdout_unread;
  uint32_t stderr_unread;
};

// The bits of ProcessMachine::state that users read or set; the start clears
// them all. The machine's other bits are its own.
constexpr uint32_t PM_RUNNING = 0x004;          // the child exists and its end has not been reported
constexpr uint32_t PM_POLL_REGISTERED = 0x040;  // the machine polls for the child's end every millisecond
constexpr uint32_t PM_STDOUT_HOLD = 0x200;      // set by the user: a continue leaves stdout un-armed
constexpr uint32_t PM_STDERR_HOLD = 0x400;
constexpr uint32_t PM_EXIT_REGISTERED = 0x2000;  // the loop watches the child's pidfd for its end
// The child has not been reaped: it runs, or its end has been reported and it
// stays a zombie until the stop, which kills its group and only then reaps it,
// or the stop has killed it and it cannot be reaped yet (see
// process_machine_reap).
constexpr uint32_t PM_UNREAPED = 0x8000;

// Room for the list that process_machine_run_handles fills: stdin, stdout,
// stderr, the exit handle and the terminating null.
constexpr int PROCESS_MACHINE_RUN_HANDLES = 5;

// Codes of process_machine_signal.
enum ProcessSignal : uint32_t {
  PROCESS_SIGNAL_HANGUP = 0,
  PROCESS_SIGNAL_INTERRUPT = 1,
  PROCESS_SIGNAL_ABORT = 2,
  PROCESS_SIGNAL_KILL = 3,
  PROCESS_SIGNAL_TERMINATE = 4,
};

// The bytes that a child which cannot exec writes to its error pipe before
// exiting with status 127: this text with the error number in place of {0},
// followed by its NUL.
#define PROCESS_START_FAILURE_MARKER "56921BED-4AF9-4F9F-9E68-F69FF07D33C8"
constexpr const char* PROCESS_START_FAILURE_PATTERN = PROCESS_START_FAILURE_MARKER " {0}\n";
constexpr int PROCESS_START_FAILURE_EXIT_STATUS = 127;

// Forks the child with its three pipes. The machine must have no unreaped
// child and no registered handle (a stop sees to both, and
// process_machine_reap to a child the stop could not reap at once). With a loop in `info`
// (which must be running) the three handles are registered and the first two
// reads queued, never attempted, so the call always returns. False: nothing is left behind (no
// descriptor, registration or child) and `failure` says why.
bool process_machine_start(ProcessMachine* machine, const ProcessStartInfo* info, Failure* failure);

// After a start without a loop: fills `handles` with the handles to give
// event_loop_run (the three pipes, then the exit handle when the child has a
// pidfd), null-terminated, and marks them registered with their first reads
// under way.
void process_machine_run_handles(ProcessMachine* machine, IoHandle* handles[PROCESS_MACHINE_RUN_HANDLES]);

// After a run of event_loop_run over those handles has failed: the loop that
// held them is gone and may have closed some of their descriptors, so the
// machine forgets that they are registered and a stop closes none of them
// again. The child, if it runs, is still the stop's to kill and reap.
void process_machine_forget_registration(ProcessMachine* machine);

// Re-arms the output reads after a data callback, or, once both pipes have
// ended, detects the child's end. The last action of its caller: a read that
// completes at once does not return here. False: a re-arm failed.
bool process_machine_continue(ProcessMachine* machine, Failure* failure);

// The same, but every read it re-arms is deferred, so it always returns.
bool process_machine_continue_deferred(ProcessMachine* machine, Failure* failure);

// Writes `size` bytes to the child's standard input; on_stdin_done follows once
// all are written, or with IO_END once the child has closed its end. The
// buffer must stay valid until then. A write that completes at once does not
// return here.
bool process_machine_write_stdin(ProcessMachine* machine, unsigned char* buffer, uint32_t size, Failure* failure);

// Removes every registered handle (closing its descriptor); while the child
// is unreaped, kills its process group and the child and then reaps it,
// without reporting. The first stop after a start kills the group also when
// the child's end has been reported: what it left in its group goes with it.
// The stop never waits: a killed child that cannot be reaped at once (it is
// still dying, a stopped tracer holds its end back, it sleeps
// uninterruptibly) keeps PM_UNREAPED and is left to process_machine_reap; it
// is never signalled again. Safe in any state, more than once, and from
// inside the machine's own callbacks.
void process_machine_stop(ProcessMachine* machine);

// After a stop: reaps the killed child if the kernel lets us now, without
// waiting. True when the machine has no unreaped child left (also when the
// stop reaped it, or there was none); false while it cannot be reaped yet,
// or when the child was never killed (it runs: stop it first). Call it again
// when a SIGCHLD comes, or from a timer.
bool process_machine_reap(ProcessMachine* machine);

// Kills the child's process group, reaps the child and reports its end through
// on_termination. The handles stay registered.
bool process_machine_terminate(ProcessMachine* machine, Failure* failure);

// Sends one of the ProcessSignal signals to the child alone (not its group),
// through its pidfd where it has one. Only while PM_RUNNING is set: a reaped
// child's pid may belong to another process.
bool process_machine_signal(ProcessMachine* machine, uint32_t code, Failure* failure);

// Closes the child's standard input, once.
void process_machine_close_stdin(ProcessMachine* machine);
