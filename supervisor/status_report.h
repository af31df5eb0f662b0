// SPDX-License-Identifier: MIT
#pragma once

// The job server's state where operators look besides the log: the service
// manager's status line (systemd's notification protocol: READY, STATUS,
// STOPPING, WATCHDOG) and the metrics file of a fleet's monitoring. The job
// service calls these at each change; with neither NOTIFY_SOCKET nor
// "--metrics-file" they cost nothing but the counting.

#include <stdint.h>

#include "eventloop/event_loop.h"
#include "process/failure.h"
#include "process/process_machine.h"
#include "supervisor/metrics_file.h"
#include "supervisor/metrics_text.h"
#include "supervisor/service_notifier.h"

struct Supervisor;

struct StatusReport {
  JobServerTally tally;
  ServiceNotifier notifier;
  MetricsFile metrics;
  int64_t first_start;  // the first start, on the monotonic clock in nanoseconds; 0 before it
  char last_end[96];    // how the last job server ended, after "Job server "; empty before the first end
  bool started_up;      // the exit is reported too
  bool ready_sent;      // READY=1 is with the notifier, which holds it until it has gone through
  // The first job server was started with bytes already in its error pipe:
  // whether they are a report that it could not be executed is known only
  // once they have been read.
  bool ready_pending;
};

// Once the work area is claimed and the signals are set up: opens the
// notification socket and writes the first metrics file.
void report_start_up(Supervisor* supervisor);

// A job server was started, with the loop (none at the first start). The
// first one makes the supervisor ready, once it is known to have been
// executed.
void report_started(Supervisor* supervisor, EventLoop* loop);

// A start that failed before there was a job server to execute.
void report_start_failed(Supervisor* supervisor, const Failure& failure);

// A read of the job server's error output brought `bytes` (none for a
// start-failure report, which the process machine keeps to itself) and
// `lines` were logged; with a loop, the metrics file is written within 10
// seconds. Bytes that are no report show that the job server was executed.
void report_error_output(Supervisor* supervisor, EventLoop* loop, uint32_t bytes, uint32_t lines);

// Bytes of the job server's standard output were read and dropped.
void report_output_bytes(Supervisor* supervisor, EventLoop* loop, uint32_t bytes);

// The job server's end as the process machine reported it.
void report_end(Supervisor* supervisor, const ProcessOutcome& outcome);

// The job server is stopped while it is still up: killed with its group.
void report_killed(Supervisor* supervisor);

// The ended job server is about to be started again.
void report_restarting(Supervisor* supervisor);

// A stop signal was taken.
void report_stopping(Supervisor* supervisor);

// Restarts came too often; the process ends next.
void report_giving_up(Supervisor* supervisor);

// The supervisor ends: the metrics file says that it no longer runs.
void report_exit(Supervisor* supervisor);

// The watchdog's timer for the handles of event_loop_run, or null.
IoHandle* report_watchdog(Supervisor* supervisor);

// The metrics file's retry of a write that failed before the loop ran, for
// the handles of event_loop_run, or null.
IoHandle* report_metrics_retry(Supervisor* supervisor);

// The timer that sends again what the service manager's full queue refused,
// for the handles of event_loop_run, or null.
IoHandle* report_notification_retry(Supervisor* supervisor);

// Takes the report's timers out of the loop, so that the run can end.
void report_leave_loop(Supervisor* supervisor);

// After a failed run: the timers are in no loop any more.
void report_forget_loop(Supervisor* supervisor);

// The process ends next: what the service manager's full queue refused gets
// a last chance, bounded in time.
void report_flush_notifications(Supervisor* supervisor);
