// SPDX-License-Identifier: MIT
#include "supervisor/status_report.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>

#include "supervisor/restart_history.h"
#include "supervisor/supervisor.h"
#include "text/format.h"
#include "text/format_integer.h"

namespace {

// Turns each event in the job server's life into counts in one shared tally, a status line for the
// service manager and a write of the metrics file. report_start_up comes first, because it opens
// the notifier and the metrics file that the later calls use. From then on two flags, passed
// between a start, its error output and its end, decide when READY=1 goes out, and the words kept
// about the last end are quoted in later status lines. Starts and output only note a change for
// the metrics file, while start-up, a failed start, giving up and the exit write it at once.
int64_t clock_nanoseconds(clockid_t clock) {
  timespec now = {};
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t unix_seconds() { return clock_nanoseconds(CLOCK_REALTIME) / 1000000000; }

// Fills `pattern` into the status line and sends it after `states` when the
// service manager listens: with no NOTIFY_SOCKET nothing is even formatted.
template <typename... Pairs>
void notify(StatusReport* report, uint32_t states, const char* pattern, Pairs... pairs) {
  if (!report->notifier.active) return;
  char status[NOTIFY_STATUS_CAPACITY];
  format_into(status, sizeof status, pattern, pairs...);
  service_notify(&report->notifier, states, status);
}

void write_metrics(StatusReport* report) { metrics_file_write(&report->metrics, &report->tally); }

// Sends no status line, so the one that send_running sent at the start stays in view. With
// ready_sent set, later restarts skip the question in report_started.
void send_ready(StatusReport* report) {
  report->ready_sent = true;
  report->ready_pending = false;
  service_notify(&report->notifier, NOTIFY_READY, nullptr);
}

// The process machine makes its child with vfork, so the start returns only
// once the child has been executed or has exited; one that could not be
// executed has written its report into the error pipe before exiting. An
// empty error pipe therefore means that the program runs.
bool executed_for_sure(const ProcessMachine* machine) {
  int pending = 0;
  // FIONREAD gives the count of unread bytes without taking them from the pipe. A failed ioctl
  // counts as not sure, so READY=1 is put off rather than sent too early.
  return ioctl(machine->stderr_handle.fd, FIONREAD, &pending) == 0 && pending == 0;
}

// The first start is kept apart from the history and added here: two restarts counted there and a
// first start still in the window give 3. Needs first_start to be set, which report_started does
// before send_running.
uint32_t starts_within_window(const Supervisor* supervisor, int64_t now) {
  uint32_t starts = restart_history_count_within(&supervisor->restart_history, now);
  if (restart_window_holds(supervisor->report.first_start, now)) ++starts;
  return starts;
}

void send_running(Supervisor* supervisor, uint32_t states) {
  StatusReport* report = &supervisor->report;
  // Repeats the check in notify, so that with nobody listening neither the clock nor the history
  // is read.
  if (!report->notifier.active) return;
  int32_t pid = supervisor->job_machine.pid;
  uint32_t starts = starts_within_window(supervisor, clock_nanoseconds(CLOCK_MONOTONIC));
  const char* plural = starts == 1 ? "" : "s";
  // Empty until a job server has ended. After that the line goes on, for example, "; the previous
  // one exited with status 3".
  if (report->last_end[0] == '\0') {
    notify(report, states, "Job server running, pid {0}, {1} start{2} in the last 120 s", format_int32, &pid,
           format_uint32, &starts, format_string, plural);
    return;
  }
  notify(report, states, "Job server running, pid {0}, {1} start{2} in the last 120 s; the previous one {3}",
         format_int32, &pid, format_uint32, &starts, format_string, plural, format_string, report->last_end);
}

// The pattern must be a predicate without a subject, since "Job server" or "the previous one" is
// put before it.
template <typename... Pairs>
void describe_end(StatusReport* report, const char* pattern, Pairs... pairs) {
  format_into(report->last_end, sizeof report->last_end, pattern, pairs...);
}

}  // namespace

void report_start_up(Supervisor* supervisor) {
  StatusReport* report = &supervisor->report;
  report->started_up = true;
  report->tally.supervisor_running = true;
  report->tally.supervisor_start_time = unix_seconds();
  // No exit status is -1, so "none has ended yet" stays distinct from an exit with 0.
  report->tally.last_exit_code = -1;
  service_notifier_open(&report->notifier);
  metrics_file_open(&report->metrics, supervisor->options.metrics_file);
  write_metrics(report);
}

void report_started(Supervisor* supervisor, EventLoop* loop) {
  StatusReport* report = &supervisor->report;
  JobServerTally* tally = &report->tally;
  tally->starts += 1;
  tally->job_server_up = true;
  tally->job_server_start_time = unix_seconds();
  // Set once, before send_running counts it. The monotonic clock keeps a change of the system's
  // time from moving it out of the window.
  if (report->first_start == 0) report->first_start = clock_nanoseconds(CLOCK_MONOTONIC);
  bool ready = false;
  // With an empty error pipe, READY=1 leaves in the same datagram as the status line below.
  // Otherwise ready_pending hands the decision to report_error_output or report_end, whichever
  // learns first that the program ran.
  if (!report->ready_sent && report->notifier.active) {
    ready = executed_for_sure(&supervisor->job_machine);
    report->ready_pending = !ready;
    report->ready_sent = ready;
  }
  send_running(supervisor, ready ? NOTIFY_READY : 0);
  metrics_file_note_change(&report->metrics, loop, tally);
}

// Counts as a start and an end at once, while last_end and last_exit_code go on describing the job
// server before it.
void report_start_failed(Supervisor* supervisor, const Failure& failure) {
  StatusReport* report = &supervisor->report;
  report->tally.starts += 1;
  report->tally.ends_by_start_failure += 1;
  uint32_t error = static_cast<uint32_t>(failure.system_error);
  notify(report, 0, "Cannot start job server: {0}, error {1}", format_string, failure_kind_text(failure.kind),
         format_uint32, &error);
  write_metrics(report);
}

void report_error_output(Supervisor* supervisor, EventLoop* loop, uint32_t bytes, uint32_t lines) {
  StatusReport* report = &supervisor->report;
  // Comes before the check for lines, because bytes that complete no line already prove that the
  // program runs.
  if (report->ready_pending && bytes > 0) send_ready(report);
  if (lines == 0) return;
  report->tally.error_lines += lines;
  if (loop != nullptr) metrics_file_note_output(&report->metrics, loop);
}

void report_output_bytes(Supervisor* supervisor, EventLoop* loop, uint32_t bytes) {
  StatusReport* report = &supervisor->report;
  if (bytes == 0) return;
  report->tally.stdout_bytes += bytes;
  metrics_file_note_output(&report->metrics, loop);
}

// Writes no metrics file: the new counts go out with the next write. An ordinary end sends no
// status line either; report_restarting does that from last_end.
void report_end(Supervisor* supervisor, const ProcessOutcome& outcome) {
  StatusReport* report = &supervisor->report;
  JobServerTally* tally = &report->tally;
  tally->job_server_up = false;
  if (outcome.start_error != nullptr) {
    // Never executed: the supervisor is not ready, and ends next.
    report->ready_pending = false;
    tally->ends_by_start_failure += 1;
    tally->last_exit_code = PROCESS_START_FAILURE_EXIT_STATUS;
    describe_end(report, "could not be executed, error {0}", format_int32, outcome.start_error);
    // Sent from here because the supervisor ends next, with no restart to announce the failure.
    notify(report, 0, "Job server {0}", format_string, report->last_end);
    return;
  }
  // Whatever else it did, it ran.
  if (report->ready_pending) send_ready(report);
  if (outcome.exit_code != nullptr) {
    tally->ends_by_exit += 1;
    tally->last_exit_code = *outcome.exit_code;
    describe_end(report, "exited with status {0}", format_int32, outcome.exit_code);
  } else if (outcome.signal != nullptr) {
    tally->ends_by_signal += 1;
    // The shell's convention: signal 15 gives 143.
    tally->last_exit_code = 128 + *outcome.signal;
    describe_end(report, "killed by signal {0}", format_int32, outcome.signal);
  } else {
    // Its end could not be observed; how it ended is not known, so it is not
    // counted as any of the three.
    describe_end(report, "ended unobserved");
  }
}

// Records the end without a ProcessOutcome, as SIGKILL: 128 + 9 = 137. When report_end has already
// cleared job_server_up it returns, so that one end is not counted twice.
void report_killed(Supervisor* supervisor) {
  StatusReport* report = &supervisor->report;
  JobServerTally* tally = &report->tally;
  if (!tally->job_server_up) return;
  tally->job_server_up = false;
  tally->ends_by_signal += 1;
  tally->last_exit_code = 128 + SIGKILL;
  describe_end(report, "stopped by the supervisor");
}

void report_restarting(Supervisor* supervisor) {
  StatusReport* report = &supervisor->report;
  notify(report, 0, "Job server {0}, restarting", format_string, report->last_end);
}

void report_stopping(Supervisor* supervisor) { notify(&supervisor->report, NOTIFY_STOPPING, "Stopping job server"); }

void report_giving_up(Supervisor* supervisor) {
  StatusReport* report = &supervisor->report;
  // report_exit leaves this flag as it is, so its last write still tells giving up from an
  // ordinary stop.
  report->tally.gave_up = true;
  report->tally.supervisor_running = false;
  notify(report, 0, "Job service failing too frequently, gave up");
  write_metrics(report);
}

void report_exit(Supervisor* supervisor) {
  StatusReport* report = &supervisor->report;
  // Without report_start_up the metrics file was never opened, so there is nothing to update.
  if (!report->started_up) return;
  report->tally.supervisor_running = false;
  report->tally.job_server_up = false;
  write_metrics(report);
}

IoHandle* report_watchdog(Supervisor* supervisor) { return service_notifier_watchdog(&supervisor->report.notifier); }

IoHandle* report_metrics_retry(Supervisor* supervisor) { return metrics_file_retry_timer(&supervisor->report.metrics); }

IoHandle* report_notification_retry(Supervisor* supervisor) {
  return service_notifier_retry(&supervisor->report.notifier);
}

void report_leave_loop(Supervisor* supervisor) {
  service_notifier_leave_loop(&supervisor->report.notifier);
  metrics_file_stop_timer(&supervisor->report.metrics);
}

void report_forget_loop(Supervisor* supervisor) {
  service_notifier_forget_loop(&supervisor->report.notifier);
  metrics_file_forget_timer(&supervisor->report.metrics);
}

// Belongs after the last status line, since a message refused later gets no further chance.
void report_flush_notifications(Supervisor* supervisor) { service_notifier_flush(&supervisor->report.notifier); }
