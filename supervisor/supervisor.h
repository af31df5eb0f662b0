// SPDX-License-Identifier: MIT
#pragma once

// The supervisor's whole state, in one record. The entry keeps the one
// instance in static storage for the whole run, so the large buffers cost no
// allocation, and hands it on by pointer: every function that needs state
// takes the record, or the part of it it works on, as an argument. Callbacks
// of the event loop find it in the loop's user_value, which run_job_service
// sets to it. The command line, the restart history and the line splitting
// take their parts as arguments and touch nothing else, so that they can be
// tested as pure functions.

#include <signal.h>
#include <stdint.h>

#include "eventloop/event_loop.h"
#include "process/process_machine.h"
#include "supervisor/command_line.h"
#include "supervisor/descendants.h"
#include "supervisor/error_output.h"
#include "supervisor/job_server_reap.h"
#include "supervisor/job_service.h"
#include "supervisor/protected_directories.h"
#include "supervisor/restart_history.h"
#include "supervisor/status_report.h"

struct Supervisor {
  // Set by SIGTERM and SIGINT, never cleared. Both signals are blocked except
  // during the event loop's wait, so it changes only there.
  volatile sig_atomic_t stop_requested;

  SupervisorOptions options;
  char current_directory[1024];  // at start-up, where the panic file is looked for
  sigset_t job_server_mask;      // the signal mask every job server starts with
  // What every job server receives, built once at start-up: the argument
  // vector, null-terminated, and, on the heap, the supervisor's environment
  // less the service manager's variables. The texts are not copied.
  char* job_arguments[7];
  char** job_environment;
  int work_area_lock;         // held for the whole run; -1: none
  ProtectionMemo protection;  // what the last check of the work area found

  ProcessMachine job_machine;
  // Standard output is read and dropped. Large reads keep a job server that
  // writes a lot from being held back by its full pipe, at no cost to us.
  unsigned char output_scratch[64 * 1024];
  // Error output is read in large pieces too: a job server blocked on its full
  // pipe is woken by every read, and reads of the line buffer's size would
  // wake it sixteen times as often.
  unsigned char error_staging[64 * 1024];
  ErrorOutput error_output;
  RestartHistory restart_history;
  DescendantWatch descendants;
  JobServerReap reap;   // a stopped job server that could not be reaped at once
  StatusReport report;  // to the service manager and the metrics file
  // The run ended because no job server could be started or executed; the
  // init system must see a failure so that it can act on it.
  bool job_service_failed;
};

// The record that run_job_service gave the loop.
inline Supervisor* supervisor_of(const EventLoop* loop) { return reinterpret_cast<Supervisor*>(loop->user_value); }
