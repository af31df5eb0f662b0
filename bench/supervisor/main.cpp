// SPDX-License-Identifier: MIT
// bench_supervisor: speed and footprint of brisklet-supervisor, each figure
// against its floor measured in the same run. Needs root, or unprivileged user
// namespaces, for the private /dev/log it gives the supervisor.
//
// It keeps its own timing, rounds and medians instead of Google Benchmark's:
// each figure is a whole daemon started in a PID and mount namespace and
// measured from outside (stamps from its job server, /proc, ptrace, perf),
// paired round by round with a floor program, which a benchmark loop in this
// process cannot express.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <fcntl.h>
#include <unistd.h>

#include "supervisor_bench.h"

#ifndef BENCH_SUPERVISOR
#define BENCH_SUPERVISOR nullptr
#endif

namespace {

struct Sections {
  bool restart = true, helper = true, life = true, errors = true, errors_stderr = true, drain = true, idle = true,
       footprint = true, zombies = true, descendants = true;
  bool report = true;
};

void usage() {
  fprintf(stderr,
          "usage: bench_supervisor [--supervisor PATH] [--job-server PATH] [--bare-openlog PATH]\n"
          "                        [--runs N] [--life-runs N] [--repeats N] [--lines N] [--bytes N]\n"
          "                        [--idle-seconds N] [--only restart,helper,life,errors,errors-stderr,drain,\n"
          "                        idle,footprint,zombies,descendants,report]\n"
          "  --runs       supervisor runs of five restarts each for the restart latency (default 20)\n"
          "  --life-runs  the same for job servers that live 1.5 s each (default 4)\n"
          "  --repeats    rounds of each throughput figure and its floor (default 5)\n"
          "  --lines      error-output lines per round (default 1000000)\n"
          "  --bytes      standard-output bytes per round (default 1073741824)\n"
          "  --only       restart: latency of a plain restart; helper: the same behind a helper on the pipes;\n"
          "               life: the same after a job server that lived 1.5 s;\n"
          "               descendants: stop and restart with thousands of helpers to kill\n"
          "               errors-stderr: error output on standard error without a system log\n"
          "               report: restart, errors and idle with NOTIFY_SOCKET and --metrics-file, against plain\n"
          "Runs as root, or in a user namespace of its own where the machine allows them.\n");
}

bool parse_sections(const char* list, Sections* sections) {
  // Every member named: one left out would keep its default, true.
  *sections = {false, false, false, false, false, false, false, false, false, false, false};
  std::string text = list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    if (name == "restart")
      sections->restart = true;
    else if (name == "helper")
      sections->helper = true;
    else if (name == "life")
      sections->life = true;
    else if (name == "errors")
      sections->errors = true;
    else if (name == "errors-stderr")
      sections->errors_stderr = true;
    else if (name == "drain")
      sections->drain = true;
    else if (name == "idle")
      sections->idle = true;
    else if (name == "footprint")
      sections->footprint = true;
    else if (name == "zombies")
      sections->zombies = true;
    else if (name == "descendants")
      sections->descendants = true;
    else if (name == "report")
      sections->report = true;
    else
      return false;
    start = end + 1;
  }
  return true;
}

bool parse_options(int argc, char** argv, BenchConfig* config, Sections* sections) {
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    if (strcmp(option, "--help") == 0) return false;
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (strcmp(option, "--supervisor") == 0)
      config->supervisor = value;
    else if (strcmp(option, "--job-server") == 0)
      config->job_server = value;
    else if (strcmp(option, "--bare-openlog") == 0)
      config->bare_openlog = value;
    else if (strcmp(option, "--runs") == 0)
      config->restart_runs = atoi(value);
    else if (strcmp(option, "--life-runs") == 0)
      config->life_runs = atoi(value);
    else if (strcmp(option, "--repeats") == 0)
      config->repeats = atoi(value);
    else if (strcmp(option, "--lines") == 0)
      config->lines = strtoull(value, nullptr, 10);
    else if (strcmp(option, "--bytes") == 0)
      config->bytes = strtoull(value, nullptr, 10);
    else if (strcmp(option, "--idle-seconds") == 0)
      config->idle_seconds = atoi(value);
    else if (strcmp(option, "--only") == 0) {
      if (!parse_sections(value, sections)) return false;
    } else {
      return false;
    }
  }
  return config->restart_runs > 0 && config->life_runs > 0 && config->repeats > 0 && config->lines > 0 &&
         config->lines < 10000000 && config->bytes > 0 && config->idle_seconds > 0;
}

// Every program is started from the run's own directory.
bool make_absolute(const char* name, const char** path) {
  if (*path == nullptr) {
    fprintf(stderr, "bench_supervisor: no %s given\n", name);
    return false;
  }
  char* absolute = realpath(*path, nullptr);
  if (absolute == nullptr || access(absolute, X_OK) != 0) {
    fprintf(stderr, "bench_supervisor: %s %s is not an executable\n", name, *path);
    return false;
  }
  *path = absolute;
  return true;
}

bool prepare_run_directory(BenchConfig* config) {
  snprintf(config->work_area, sizeof config->work_area, "%s/work", config->scratch);
  snprintf(config->stamps_path, sizeof config->stamps_path, "%s/stamps", config->scratch);
  if (mkdir(config->work_area, 0755) != 0) return false;
  int fd = open(config->stamps_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool sized = ftruncate(fd, sizeof(BenchStamps)) == 0;
  void* map = mmap(nullptr, sizeof(BenchStamps), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (!sized || map == MAP_FAILED) return false;
  config->stamps = static_cast<BenchStamps*>(map);
  return true;
}

// Idle cost and footprint are taken from the same supervisor, once its job
// server sleeps and its own first reads have found the pipes empty.
void bench_resting_supervisor(const BenchConfig& config, const Sections& sections) {
  stamps_reset(config);
  pid_t supervisor = start_supervisor(config, "sleep");
  if (supervisor < 0) return;
  if (supervisor_at_rest(config, supervisor)) {
    // Footprint first: without perf, counting the calls takes strace, whose
    // attaching the supervisor may not survive.
    if (sections.footprint) bench_footprint(config, supervisor);
    if (sections.idle) bench_idle(config, supervisor, "", "idle system calls  ");
  } else {
    printf("\n  ! the supervisor did not come to rest with a sleeping job server\n");
    log_reader_print_recent(stdout);
    summary_add(false, "idle cost and footprint: not measured");
  }
  int status = 0;
  if (stop_supervisor(supervisor, &status)) expect_status("the supervisor stopped by SIGTERM", status, 0);
  kill_stray_processes();
}

// A job server that has closed its standard output and error: nothing is
// left for the supervisor to read, and it must not poll for the end either.
void bench_supervisor_of_closed_pipes(const BenchConfig& config) {
  stamps_reset(config);
  pid_t supervisor = start_supervisor(config, "sleep-closed");
  if (supervisor < 0) return;
  bench_idle_then_stop(config, supervisor, " with its outputs closed", "idle, pipes closed ");
}

void print_setting(const BenchConfig& config) {
  utsname machine;
  uname(&machine);
  printf("brisklet-supervisor benchmark: %s\n", config.supervisor);
  printf("job server %s (static)\nfloor for footprint %s\n", config.job_server, config.bare_openlog);
  printf("machine: %s %s, %ld processors online; log socket /dev/log in a private namespace\n", machine.sysname,
         machine.release, sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

int main(int argc, char** argv) {
  BenchConfig config;
  config.supervisor = BENCH_SUPERVISOR;
  config.job_server = BENCH_JOB_SERVER;
  config.bare_openlog = BENCH_BARE_OPENLOG;
  Sections sections;
  if (!parse_options(argc, argv, &config, &sections)) {
    usage();
    return 2;
  }
  if (!make_absolute("supervisor", &config.supervisor) || !make_absolute("job server", &config.job_server) ||
      !make_absolute("openlog program", &config.bare_openlog)) {
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  fflush(stdout);
  int log_socket = -1;
  if (!private_log_enter(config, &log_socket)) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!prepare_run_directory(&config)) {
    perror("bench_supervisor: run directory");
    private_log_leave(config);
    return 1;
  }
  // The machine is shared with builds; the highest share of the processors
  // for the benchmark and everything it starts keeps them from deciding the
  // figures. Both sides of every ratio inherit it alike. Set before the
  // reader thread starts, which inherits it too.
  bool favoured = setpriority(PRIO_PROCESS, 0, -20) == 0;
  log_reader_start(log_socket);
  print_setting(config);
  printf("priority: %s\n", favoured ? "nice -20 for the benchmark and all it starts" : "unchanged (not permitted)");

  if (sections.idle || sections.footprint) bench_resting_supervisor(config, sections);
  if (sections.idle) bench_supervisor_of_closed_pipes(config);
  if (sections.restart || sections.helper) bench_restart(config, sections.restart, sections.helper);
  if (sections.life) bench_restart_after_life(config);
  if (sections.zombies) bench_zombies(config);
  if (sections.descendants) bench_descendants(config);
  if (sections.drain) bench_drain(config);
  if (sections.errors) bench_error_output(config);
  if (sections.errors_stderr) bench_error_output_on_stderr(config);
  if (sections.report) bench_service_report(config);
  summary_print();
  private_log_leave(config);
  return 0;
}
