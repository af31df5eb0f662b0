#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include "eventloop/syscall_internal.h"
#include "supervisor/command_line.h"
#include "supervisor/descendants.h"
#include "supervisor/inherited_descriptors.h"
#include "supervisor/job_service.h"
#include "supervisor/line_buffer.h"
#include "supervisor/panic_file.h"
#include "supervisor/work_area_claim.h"

namespace {

constexpr int EXIT_STATUS_STOPPED = 0;
constexpr int EXIT_STATUS_FAILED = 1;
constexpr int EXIT_STATUS_BAD_COMMAND_LINE = 4;

SupervisorOptions options;
char current_directory[1024];
StartRequest start_request;
sigset_t job_server_mask;
char** job_arguments;

char workarea_option[] = "--workarea";
char server_count_option[] = "--server-count";
char loopback_only_option[] = "--loopback-only";

void on_stop_signal(int) { stop_requested = 1; }

unsigned current_error() { return static_cast<unsigned>(errno); }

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
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (!block_signals(&stop_signals)) {
    syslog(LOG_CRIT, "Cannot block handled signals, error %m(%u)", current_error());
    return false;
  }
  if (!set_disposition(SIGTERM, on_stop_signal, &stop_signals)) {
    syslog(LOG_CRIT, "Cannot set SIGTERM handler, error %m(%u)", current_error());
    return false;
  }
  if (!set_disposition(SIGINT, on_stop_signal, &stop_signals))
    syslog(LOG_CRIT, "Cannot set SIGINT handler, error %m(%u)", current_error());
  sigset_t none;
  sigemptyset(&none);
  if (!set_disposition(SIGPIPE, SIG_IGN, &none)) {
    syslog(LOG_CRIT, "Cannot set SIGPIPE handler, error %m(%u)", current_error());
    return false;
  }
  if (!set_disposition(SIGHUP, SIG_IGN, &none)) {
    syslog(LOG_CRIT, "Cannot set SIGHUP handler, error %m(%u)", current_error());
    return false;
  }
  // An ignored SIGCHLD survives exec: left so, the kernel would reap the job
  // server itself and its exit status would be lost to every wait.
  if (!set_disposition(SIGCHLD, SIG_DFL, &none)) {
    syslog(LOG_CRIT, "Cannot set SIGCHLD handler, error %m(%u)", current_error());
    return false;
  }
  return true;
}

bool build_start_request(char** environment) {
  job_arguments = static_cast<char**>(malloc(7 * sizeof(char*)));
  if (job_arguments == nullptr) {
    syslog(LOG_CRIT, "Cannot allocate the job server's argument vector");
    return false;
  }
  job_arguments[0] = options.executable;
  job_arguments[1] = workarea_option;
  job_arguments[2] = options.work_area;
  job_arguments[3] = server_count_option;
  job_arguments[4] = options.server_count;
  job_arguments[5] = options.loopback_only ? loopback_only_option : nullptr;
  job_arguments[6] = nullptr;
  start_request.arguments = job_arguments;
  start_request.environment = environment;
  start_request.working_directory = current_directory;
  start_request.executable = options.executable;
  start_request.work_area = options.work_area;
  start_request.signal_mask = &job_server_mask;
  return true;
}

int run_supervisor(char** environment) {
  keep_inherited_descriptors_from_job_servers();
  WorkAreaClaim claim = claim_work_area(options.work_area, options.executable);
  if (claim != WORK_AREA_CLAIMED) return claim == WORK_AREA_REFUSED ? EXIT_STATUS_BAD_COMMAND_LINE : EXIT_STATUS_FAILED;
  if (!install_signal_handling()) return EXIT_STATUS_FAILED;
  adopt_descendants(&job_server_mask);
  if (getcwd(current_directory, sizeof current_directory) == nullptr) {
    syslog(LOG_CRIT, "Cannot get current directory, error %m(%u)", current_error());
    return EXIT_STATUS_FAILED;
  }
  report_panic_file(current_directory);
  if (!build_start_request(environment)) return EXIT_STATUS_FAILED;
  // A stop asked for during start-up (a long panic file) ends it here.
  if (take_pending_stop_signal()) return EXIT_STATUS_STOPPED;
  if (!start_job_service(nullptr, &start_request)) return EXIT_STATUS_FAILED;
  return run_job_service() ? EXIT_STATUS_STOPPED : EXIT_STATUS_FAILED;
}

}  // namespace

int main(int argc, char** argv, char** environment) {
  CommandLineRequests requests = command_line_scan(argc, argv);
  // Asked for the usage or the version, the supervisor logs and starts nothing.
  if (requests.help) return command_line_print_usage(STDOUT_FILENO) ? EXIT_SUCCESS : EXIT_FAILURE;
  if (requests.version) return command_line_print_version(STDOUT_FILENO) ? EXIT_SUCCESS : EXIT_FAILURE;
  // Where there is no /dev/log (a container) the system log would lose every
  // message; LOG_PERROR copies each to standard error on the way.
  openlog("com.vantorel.brisklet", requests.log_stderr ? LOG_PERROR : 0, LOG_DAEMON);
  CommandLineProblem problem;
  int status;
  if (command_line_parse(argc, argv, &options, &problem)) {
    status = run_supervisor(environment);
  } else {
    command_line_report(&problem);
    // A person at a terminal sees the mistake, not only the log.
    if (isatty(STDERR_FILENO)) command_line_explain(STDERR_FILENO, &problem, requests.log_stderr);
    status = EXIT_STATUS_BAD_COMMAND_LINE;
  }
  free(job_arguments);
  free_line_list();
  closelog();
  return status;
}
