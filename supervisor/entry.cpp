// SPDX-License-Identifier: MIT
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "system/syscall_internal.h"
#include "supervisor/command_line.h"
#include "supervisor/descendants.h"
#include "supervisor/inherited_descriptors.h"
#include "supervisor/error_output.h"
#include "supervisor/job_service.h"
#include "supervisor/panic_file.h"
#include "supervisor/status_report.h"
#include "supervisor/stop_signals.h"
#include "supervisor/supervisor.h"
#include "supervisor/system_log.h"
#include "supervisor/work_area_claim.h"

using namespace brisklet_internal;

namespace {

constexpr int EXIT_STATUS_STOPPED = 0;
constexpr int EXIT_STATUS_FAILED = 1;
constexpr int EXIT_STATUS_BAD_COMMAND_LINE = 4;

// The one instance, for the whole run; everything else receives it by
// pointer. A signal handler is given no argument, so on_stop_signal is the
// one code that names it: it writes the record's volatile sig_atomic_t flag
// and nothing else.
Supervisor the_supervisor;

void on_stop_signal(int) { the_supervisor.stop_requested = 1; }

bool set_disposition(int signal, void (*handler)(int), const sigset_t* blocked_in_handler) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_mask = *blocked_in_handler;
  // No SA_RESTART: the event loop's wait must end with EINTR.
  action.sa_flags = 0;
  return !sys_failed(sys_retry([&] { return sigaction(signal, &action, nullptr); }));
}

bool block_signals(const sigset_t* signals) {
  return !sys_failed(sys_retry([&] { return sigprocmask(SIG_BLOCK, signals, nullptr); }));
}

// SIGTERM and SIGINT are blocked before their handler is installed: one that
// arrives during start-up then stays pending until the event loop's wait lets
// it through, instead of setting the flag while nothing waits to notice it.
// The job server inherits the mask and the ignored signals; SIGCHLD is
// never among them, whatever the supervisor itself inherited.
bool install_signal_handling() {
  sigset_t stop_signals;
  stop_signal_set(&stop_signals);
  if (!block_signals(&stop_signals)) {
    log_system_error(errno, "Cannot block handled signals");
    return false;
  }
  if (!set_disposition(SIGTERM, on_stop_signal, &stop_signals)) {
    log_system_error(errno, "Cannot set SIGTERM handler");
    return false;
  }
  if (!set_disposition(SIGINT, on_stop_signal, &stop_signals)) log_system_error(errno, "Cannot set SIGINT handler");
  sigset_t none;
  sigemptyset(&none);
  if (!set_disposition(SIGPIPE, SIG_IGN, &none)) {
    log_system_error(errno, "Cannot set SIGPIPE handler");
    return false;
  }
  if (!set_disposition(SIGHUP, SIG_IGN, &none)) {
    log_system_error(errno, "Cannot set SIGHUP handler");
    return false;
  }
  // An ignored SIGCHLD survives exec: left so, the kernel would reap the job
  // server itself and its exit status would be lost to every wait.
  if (!set_disposition(SIGCHLD, SIG_DFL, &none)) {
    log_system_error(errno, "Cannot set SIGCHLD handler");
    return false;
  }
  return true;
}

// Logged at LOG_CRIT, the log being open by then.
void report_command_line_problem(const CommandLineProblem* problem) {
  const char* text = command_line_problem_text(problem->error);
  if (problem->argument != nullptr) {
    daemon_log(LOG_CRIT, "%s %s", text, problem->argument);
    return;
  }
  daemon_log(LOG_CRIT, "%s", text);
}

int supervise(Supervisor* supervisor, char** environment) {
  adopt_descendants(&supervisor->descendants, &supervisor->job_server_mask);
  if (getcwd(supervisor->current_directory, sizeof supervisor->current_directory) == nullptr) {
    log_system_error(errno, "Cannot get current directory");
    return EXIT_STATUS_FAILED;
  }
  report_panic_file(&supervisor->error_output, supervisor->current_directory);
  if (!prepare_job_server(supervisor, environment)) return EXIT_STATUS_FAILED;
  // A stop asked for during start-up (a long panic file) ends it here.
  if (take_pending_stop_signal(supervisor)) {
    report_stopping(supervisor);
    return EXIT_STATUS_STOPPED;
  }
  if (!start_job_service(supervisor, nullptr)) return EXIT_STATUS_FAILED;
  return run_job_service(supervisor) ? EXIT_STATUS_STOPPED : EXIT_STATUS_FAILED;
}

// `message_shown`: every message reaches standard error already ("--log-stderr",
// or no system log).
int run_supervisor(Supervisor* supervisor, char** environment, bool message_shown) {
  keep_inherited_descriptors_from_job_servers();
  const SupervisorOptions* options = &supervisor->options;
  const char* refusal;
  WorkAreaClaim claim = claim_work_area(options->work_area, options->executable, &supervisor->protection,
                                        &supervisor->work_area_lock, &refusal);
  if (claim == WORK_AREA_REFUSED) {
    // Refused like a bad command line, and seen like one by a person at a
    // terminal, who would otherwise meet a silent status 4.
    if (!message_shown && isatty(STDERR_FILENO)) command_line_explain_refusal(STDERR_FILENO, refusal);
    return EXIT_STATUS_BAD_COMMAND_LINE;
  }
  if (claim != WORK_AREA_CLAIMED) return EXIT_STATUS_FAILED;
  if (!install_signal_handling()) return EXIT_STATUS_FAILED;
  // Only a supervisor that holds the work area speaks for the service: a
  // second one given the same work area and metrics file leaves both alone.
  report_start_up(supervisor);
  int status = supervise(supervisor, environment);
  report_exit(supervisor);
  // Last: what the service manager's full queue refused may wait for room.
  report_flush_notifications(supervisor);
  return status;
}

}  // namespace

int main(int argc, char** argv, char** environment) {
  Supervisor* supervisor = &the_supervisor;
  CommandLineRequests requests = command_line_scan(argc, argv);
  // Asked for the usage or the version, the supervisor logs and starts nothing.
  if (requests.help) return command_line_print_usage(STDOUT_FILENO) ? EXIT_SUCCESS : EXIT_FAILURE;
  if (requests.version) return command_line_print_version(STDOUT_FILENO) ? EXIT_SUCCESS : EXIT_FAILURE;
  daemon_log_open(requests.log_stderr);
  CommandLineProblem problem;
  int status;
  if (command_line_parse(argc, argv, &supervisor->options, &problem)) {
    status = run_supervisor(supervisor, environment, daemon_log_reaches_standard_error());
  } else {
    report_command_line_problem(&problem);
    // A person at a terminal sees the mistake, not only the log.
    if (isatty(STDERR_FILENO)) command_line_explain(STDERR_FILENO, &problem, daemon_log_reaches_standard_error());
    status = EXIT_STATUS_BAD_COMMAND_LINE;
  }
  free(supervisor->job_environment);
  free_line_list(&supervisor->error_output);
  daemon_log_close();
  return status;
}
