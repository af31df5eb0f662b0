// SPDX-License-Identifier: MIT
#include "supervisor/job_service.h"

#include <stdlib.h>
#include <syslog.h>

#include "eventloop/event_loop.h"
#include "process/failure.h"
#include "process/process_machine.h"
#include "supervisor/descendants.h"
#include "supervisor/error_output.h"
#include "supervisor/job_server_reap.h"
#include "supervisor/restart_history.h"
#include "supervisor/service_environment.h"
#include "supervisor/status_report.h"
#include "supervisor/stop_signals.h"
#include "supervisor/supervisor.h"
#include "supervisor/system_log.h"
#include "supervisor/work_area.h"

namespace {

void restart_job_service(Supervisor* supervisor, EventLoop* loop);
void start_next_job_server(Supervisor* supervisor, EventLoop* loop);

// The machine's stop kills the job server's group; what its helpers left
// elsewhere goes after it, so that nothing of this job server runs beside
// the next one or outlives the supervisor.
void stop_job_server(Supervisor* supervisor) {
  report_killed(supervisor);
  process_machine_stop(&supervisor->job_machine);
  // As PID 1 of a container these include whatever was orphaned there,
  // started by hand beside the job server as well: an operator who finds
  // such a process gone learns here why.
  size_t ended = end_descendants(&supervisor->descendants);
  if (ended > 0) daemon_log(LOG_INFO, "Ended processes left by the job server: %zu", ended);
}

// Nothing may be left in the loop once the job server is stopped for good,
// or the run would never end.
void leave_the_loop(Supervisor* supervisor) {
  job_server_reap_end(&supervisor->reap);
  stop_watching_descendants(&supervisor->descendants);
  report_leave_loop(supervisor);
}

// The reap that a stop could not take has come, or has waited long enough.
void go_on_after_reap(Supervisor* supervisor, EventLoop* loop, bool reaped) {
  AfterReap after = supervisor->reap.after;
  job_server_reap_end(&supervisor->reap);
  if (!reaped) {
    daemon_log(LOG_CRIT, "Cannot reap job server, pid %u", shown_number(supervisor->job_machine.pid));
  }
  if (after == AFTER_REAP_RESTART) {
    start_next_job_server(supervisor, loop);
    return;
  }
  leave_the_loop(supervisor);
}

// After a SIGCHLD.
void look_for_reap(EventLoop* loop) {
  Supervisor* supervisor = supervisor_of(loop);
  if (supervisor->reap.after == AFTER_REAP_NOTHING) return;
  if (process_machine_reap(&supervisor->job_machine)) go_on_after_reap(supervisor, loop, true);
}

// From the reap's timer, for a SIGCHLD that does not come, and for a stop
// that must not wait for ever.
void look_for_reap_again(EventLoop* loop) {
  Supervisor* supervisor = supervisor_of(loop);
  if (process_machine_reap(&supervisor->job_machine)) {
    go_on_after_reap(supervisor, loop, true);
    return;
  }
  if (job_server_reap_expired(&supervisor->reap)) {
    go_on_after_reap(supervisor, loop, false);
    return;
  }
  job_server_reap_back_off(&supervisor->reap);
}

// `after` happens once the stopped job server is reaped; the loop goes on
// meanwhile.
void once_reaped(Supervisor* supervisor, EventLoop* loop, AfterReap after) {
  if (process_machine_reap(&supervisor->job_machine)) {
    supervisor->reap.after = after;
    go_on_after_reap(supervisor, loop, true);
    return;
  }
  job_server_reap_await(&supervisor->reap, loop, after, look_for_reap_again);
}

void stop_for_good(Supervisor* supervisor, EventLoop* loop) {
  daemon_log(LOG_ERR, "Job server terminated");
  stop_job_server(supervisor);
  once_reaped(supervisor, loop, AFTER_REAP_LEAVE);
}

void stop_on_request(Supervisor* supervisor, EventLoop* loop) {
  report_stopping(supervisor);
  stop_for_good(supervisor, loop);
}

}  // namespace

// Stop signals come in at the loop's wait, which follows a bounded number of
// callbacks; under a flood of errors, callbacks that each log a whole staged
// chunk would stretch that to a minute. A stop signal already pending is let
// in here instead.
bool take_pending_stop_signal(const Supervisor* supervisor) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  if (!holds_stop_signal(&pending)) return false;
  sigset_t stop_signals;
  stop_signal_set(&stop_signals);
  sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  return supervisor->stop_requested != 0;
}

namespace {

void on_job_output(IoHandle* handle) {
  ProcessMachine* machine = static_cast<ProcessMachine*>(handle->context);
  report_output_bytes(supervisor_of(handle->loop), handle->loop, handle->cursor);
  Failure failure;
  if (process_machine_continue(machine, &failure)) return;
  log_machine_failure(failure, "Cannot communicate with job service output");
  restart_job_service(supervisor_of(handle->loop), handle->loop);
}

void on_job_errors(IoHandle* handle) {
  Supervisor* supervisor = supervisor_of(handle->loop);
  ProcessMachine* machine = static_cast<ProcessMachine*>(handle->context);
  uint32_t lines = log_error_chunk(&supervisor->error_output, handle->buffer, handle->cursor);
  report_error_output(supervisor, handle->loop, handle->cursor, lines);
  if (take_pending_stop_signal(supervisor)) {
    stop_on_request(supervisor, handle->loop);
    return;
  }
  Failure failure;
  if (process_machine_continue(machine, &failure)) return;
  log_machine_failure(failure, "Cannot communicate with job service errors");
  restart_job_service(supervisor, handle->loop);
}

void on_job_pipe_failure(IoHandle* handle, int error) {
  daemon_log(LOG_CRIT, "Cannot communicate with job service output, error %u", shown_number(error));
  restart_job_service(supervisor_of(handle->loop), handle->loop);
}

void log_outcome(const ProcessOutcome& outcome) {
  if (outcome.failure != nullptr) log_machine_failure(*outcome.failure, "Cannot query the job service errors");
  if (outcome.exit_code != nullptr) {
    if (*outcome.exit_code == 0)
      daemon_log(LOG_CRIT, "Job server terminated normally");
    else
      daemon_log(LOG_CRIT, "Job server terminated, error %u", shown_number(*outcome.exit_code));
  }
  if (outcome.signal != nullptr)
    daemon_log(LOG_CRIT, "Job server terminated due to signal %u", shown_number(*outcome.signal));
  if (outcome.start_error != nullptr)
    daemon_log(LOG_CRIT, "Failure starting job service, error %u", shown_number(*outcome.start_error));
}

void on_job_server_end(ProcessMachine* machine, ProcessOutcome outcome) {
  EventLoop* loop = machine->stdout_handle.loop;
  Supervisor* supervisor = supervisor_of(loop);
  report_end(supervisor, outcome);
  if (supervisor->stop_requested) {
    stop_on_request(supervisor, loop);
    return;
  }
  log_outcome(outcome);
  if (outcome.start_error != nullptr) {
    // The program cannot be executed at all; starting it again would fail
    // the same way.
    supervisor->job_service_failed = true;
    stop_for_good(supervisor, loop);
    return;
  }
  restart_job_service(supervisor, loop);
}

// Stopping and continuing the supervisor, or a tracer attaching to it, also
// ends the wait with EINTR; that is no reason to stop the job server.
bool on_wait_interrupted(EventLoop* loop, int*) {
  Supervisor* supervisor = supervisor_of(loop);
  if (!supervisor->stop_requested) return true;
  // Asked again while a stop waits for the job server's reap.
  if (supervisor->reap.after == AFTER_REAP_LEAVE) return true;
  stop_on_request(supervisor, loop);
  return true;
}

// The process ends here, past the exit path of main: what the service
// manager and the metrics file are to learn of it is said first.
[[noreturn]] void give_up_restarting(Supervisor* supervisor) {
  daemon_log(LOG_CRIT, "Job service failing too frequently");
  report_giving_up(supervisor);
  report_flush_notifications(supervisor);
  exit(EXIT_FAILURE);
}

void restart_job_service(Supervisor* supervisor, EventLoop* loop) {
  daemon_log(LOG_ERR, "Stopping job service");
  stop_job_server(supervisor);
  report_restarting(supervisor);
  // The last thing a dying program writes is often a line without its
  // newline; it is logged before the buffer is reset or the process ends.
  report_error_output(supervisor, nullptr, 0, flush_partial_message(&supervisor->error_output));
  once_reaped(supervisor, loop, AFTER_REAP_RESTART);
}

// The previous job server is gone: the next may start, if restarts are not
// coming too often.
void start_next_job_server(Supervisor* supervisor, EventLoop* loop) {
  bool allowed = false;
  int error = 0;
  if (!restart_allowed(&supervisor->restart_history, &allowed, &error)) {
    daemon_log(LOG_CRIT, "Cannot get current time, error %u", shown_number(error));
    report_exit(supervisor);
    report_flush_notifications(supervisor);
    exit(EXIT_FAILURE);
  }
  if (!allowed) give_up_restarting(supervisor);
  if (start_job_service(supervisor, loop)) return;
  supervisor->job_service_failed = true;
  leave_the_loop(supervisor);
}

}  // namespace

namespace {

// execve takes the argument vector as char* const[] but never writes through
// it, so the vector may point at constant texts.
char* argument_text(const char* text) { return const_cast<char*>(text); }

}  // namespace

bool prepare_job_server(Supervisor* supervisor, char** environment) {
  char** kept = static_cast<char**>(malloc((environment_count(environment) + 1) * sizeof(char*)));
  if (kept == nullptr) {
    daemon_log(LOG_CRIT, "Cannot allocate the job server's argument vector");
    return false;
  }
  // The service manager's variables are the supervisor's alone.
  environment_without_service_variables(environment, kept);
  supervisor->job_environment = kept;
  SupervisorOptions* options = &supervisor->options;
  char** arguments = supervisor->job_arguments;
  arguments[0] = options->executable;
  arguments[1] = argument_text("--workarea");
  arguments[2] = options->work_area;
  arguments[3] = argument_text("--server-count");
  arguments[4] = options->server_count;
  arguments[5] = options->loopback_only ? argument_text("--loopback-only") : nullptr;
  arguments[6] = nullptr;
  return true;
}

bool start_job_service(Supervisor* supervisor, EventLoop* loop) {
  const SupervisorOptions* options = &supervisor->options;
  clean_work_area(options->work_area, options->executable, &supervisor->protection);
  error_output_reset(&supervisor->error_output);
  ProcessStartInfo info{
      .loop = loop,
      .executable = options->executable,
      .arguments = supervisor->job_arguments,
      .environment = supervisor->job_environment,
      // The supervisor's own, inherited rather than looked up by name: a
      // directory renamed under a running service (a deploy that swaps
      // directories) is still where the next job server starts.
      .working_directory = nullptr,
      .user_value = 0,
      .on_stdin_done = nullptr,
      .on_stdout_data = on_job_output,
      .on_stderr_data = on_job_errors,
      .on_stdin_failure = on_job_pipe_failure,
      .on_stdout_failure = on_job_pipe_failure,
      .on_stderr_failure = on_job_pipe_failure,
      .on_termination = on_job_server_end,
      .stdout_buffer = supervisor->output_scratch,
      .stderr_buffer = supervisor->error_staging,
      .stdout_size = sizeof supervisor->output_scratch,
      .stderr_size = sizeof supervisor->error_staging,
      .signal_mask = &supervisor->job_server_mask,
  };
  Failure failure;
  if (!process_machine_start(&supervisor->job_machine, &info, &failure)) {
    log_machine_failure(failure, "Cannot start job service");
    report_start_failed(supervisor, failure);
    return false;
  }
  daemon_log(LOG_ERR, "Starting job service");
  // After the start, not before: the new job server is already on its way
  // while the status is sent.
  report_started(supervisor, loop);
  return true;
}

bool run_job_service(Supervisor* supervisor) {
  sigset_t wait_mask;
  all_but_stop_signals(&wait_mask);
  // The machine's handles, the descendant watch, the watchdog's timer, the
  // metrics file's retry and the notifications' retry.
  IoHandle* handles[PROCESS_MACHINE_RUN_HANDLES + 4];
  process_machine_run_handles(&supervisor->job_machine, handles);
  int last = 0;
  while (handles[last] != nullptr) ++last;
  IoHandle* extras[] = {descendant_watch(&supervisor->descendants, &supervisor->job_machine, look_for_reap),
                        report_watchdog(supervisor), report_metrics_retry(supervisor),
                        report_notification_retry(supervisor)};
  for (IoHandle* extra : extras) {
    if (extra != nullptr) handles[last++] = extra;
  }
  handles[last] = nullptr;
  int error = 0;
  uintptr_t user_value = reinterpret_cast<uintptr_t>(supervisor);
  if (!event_loop_run(handles, nullptr, user_value, &wait_mask, on_wait_interrupted, &error)) {
    // The loop that held the handles is gone, and it may have closed some of
    // their descriptors; the stop must not close them again. It still kills
    // and reaps the job server, or the next supervisor would start a second
    // one beside it and empty the work area under the first.
    process_machine_forget_registration(&supervisor->job_machine);
    report_forget_loop(supervisor);
    job_server_reap_forget(&supervisor->reap);
    daemon_log(LOG_CRIT, "Cannot wait for job service, error %u", shown_number(error));
    stop_job_server(supervisor);
    return false;
  }
  report_error_output(supervisor, nullptr, 0, flush_partial_message(&supervisor->error_output));
  return !supervisor->job_service_failed;
}
