// SPDX-License-Identifier: MIT
// Idle cost: the system calls the supervisor makes while its job server sleeps.
// They are counted by the kernel's syscall tracepoint through perf, which does
// not disturb the process it counts. Without perf, strace counts them; its
// attaching interrupts the wait, which a process may take for a signal, so the
// supervisor must be found still running afterwards. The process's own
// counters in /proc back the count: a process that makes no system call
// neither switches out nor spends time in the kernel.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "supervisor_bench.h"

extern char** environ;

namespace {

struct ProcessCounters {
  long long voluntary_switches = -1;
  long long involuntary_switches = -1;
  long long read_calls = -1;
  long long write_calls = -1;
  long long cpu_ticks = -1;
};

long long field_after(const std::string& text, const char* name) {
  size_t at = text.find(name);
  return at == std::string::npos ? -1 : atoll(text.c_str() + at + strlen(name));
}

ProcessCounters read_counters(pid_t pid) {
  ProcessCounters counters;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  std::string status = read_text_file(path);
  counters.voluntary_switches = field_after(status, "\nvoluntary_ctxt_switches:");
  counters.involuntary_switches = field_after(status, "\nnonvoluntary_ctxt_switches:");
  snprintf(path, sizeof path, "/proc/%d/io", int(pid));
  std::string io = read_text_file(path);
  counters.read_calls = field_after(io, "syscr:");
  counters.write_calls = field_after(io, "syscw:");
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  std::string stat = read_text_file(path);
  size_t end_of_name = stat.rfind(')');
  if (end_of_name != std::string::npos) {
    // Fields 14 and 15, user and system time, counted from the state (field 3).
    const char* field = stat.c_str() + end_of_name + 2;
    for (int skip = 3; skip < 14 && field != nullptr; ++skip) {
      field = strchr(field, ' ');
      if (field != nullptr) ++field;
    }
    if (field != nullptr) {
      char* rest;
      long long user = strtoll(field, &rest, 10);
      counters.cpu_ticks = user + strtoll(rest, nullptr, 10);
    }
  }
  return counters;
}

std::string find_in_path(const char* name) {
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= directories.size();) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate = directories.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Looks without reaping, so that the caller still collects the status.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Runs a counting tool over the given time: it ends by itself, or on SIGINT
// when it counts until interrupted.
bool run_tool(const char* const* argv, int seconds, bool interrupt) {
  std::string program = find_in_path(argv[0]);
  if (program.empty()) return false;
  pid_t tool = fork();
  if (tool < 0) return false;
  if (tool == 0) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execve(program.c_str(), const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  if (interrupt) {
    sleep_ms(seconds * 1000);
    kill(tool, SIGINT);
  }
  int status = 0;
  if (!wait_exit(tool, seconds * 1000 + 30000, &status)) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// perf prints "<not counted>" for a process that never ran during the count.
long long perf_count(const BenchConfig& config, pid_t pid, int seconds) {
  std::string output = std::string(config.scratch) + "/perf.out";
  std::string target = std::to_string(pid);
  std::string duration = std::to_string(seconds);
  const char* argv[] = {"perf",
                        "stat",
                        "-x",
                        ",",
                        "-o",
                        output.c_str(),
                        "-e",
                        "raw_syscalls:sys_enter",
                        "-p",
                        target.c_str(),
                        "--",
                        "sleep",
                        duration.c_str(),
                        nullptr};
  if (!run_tool(argv, seconds, false)) return -1;
  std::string text = read_text_file(output.c_str());
  unlink(output.c_str());
  size_t line = text.find("raw_syscalls:sys_enter");
  if (line == std::string::npos) return -1;
  size_t start = text.rfind('\n', line);
  start = start == std::string::npos ? 0 : start + 1;
  std::string count = text.substr(start, text.find(',', start) - start);
  if (count == "<not counted>") return 0;
  if (count.empty() || count[0] < '0' || count[0] > '9') return -1;
  return atoll(count.c_str());
}

long long strace_count(const BenchConfig& config, pid_t pid, int seconds, bool show) {
  std::string output = std::string(config.scratch) + "/strace.out";
  std::string target = std::to_string(pid);
  const char* argv[] = {"strace", "-c", "-f", "-o", output.c_str(), "-p", target.c_str(), nullptr};
  run_tool(argv, seconds, true);
  std::string text = read_text_file(output.c_str());
  unlink(output.c_str());
  if (show && !text.empty()) printf("%s", text.c_str());
  size_t total = text.find(" total");
  if (total == std::string::npos) return text.find("% time") == std::string::npos ? 0 : -1;
  size_t start = text.rfind('\n', total);
  // The calls column is the fourth in strace's table.
  const char* field = text.c_str() + (start == std::string::npos ? 0 : start + 1);
  char* rest = const_cast<char*>(field);
  for (int column = 0; column < 3; ++column) strtod(rest, &rest);
  return strtoll(rest, nullptr, 10);
}

}  // namespace

void bench_idle(const BenchConfig& config, pid_t supervisor, const char* situation, const char* row) {
  printf("\n== idle cost: system calls of the supervisor over %d s while its job server sleeps%s\n",
         config.idle_seconds, situation);
  ProcessCounters before = read_counters(supervisor);
  const char* counter = "perf (raw_syscalls:sys_enter)";
  long long calls = perf_count(config, supervisor, config.idle_seconds);
  if (calls < 0) {
    counter = "strace -c";
    calls = strace_count(config, supervisor, config.idle_seconds, false);
  }
  if (has_ended(supervisor)) {
    // Attaching strace interrupts the supervisor's wait, and a wait that ends
    // with EINTR is taken for a stop request.
    printf("  ! the supervisor ended while %s counted its calls\n", counter);
    log_reader_print_recent(stdout);
    summary_add(false, "%s not measured: the supervisor ended when %s attached", row, counter);
    return;
  }
  ProcessCounters after = read_counters(supervisor);
  printf("  %lld system calls, counted by %s\n", calls, counter);
  printf("  /proc: %lld voluntary and %lld involuntary switches, %lld read and %lld write calls, %lld ticks of cpu\n",
         after.voluntary_switches - before.voluntary_switches, after.involuntary_switches - before.involuntary_switches,
         after.read_calls - before.read_calls, after.write_calls - before.write_calls,
         after.cpu_ticks - before.cpu_ticks);
  bool met = calls == 0;
  if (calls > 0) {
    printf("  what it called, by strace over another %d s:\n", config.idle_seconds);
    strace_count(config, supervisor, config.idle_seconds, true);
  }
  printf("  target none: %s\n", met ? "met" : "MISSED");
  summary_add(met, "%s %9lld in %d s (target none; counted by %s)", row, calls, config.idle_seconds, counter);
}

bool supervisor_at_rest(const BenchConfig& config, pid_t supervisor) {
  bool resting =
      wait_for_stamp(&config.stamps->start_ns[0], 10000) && wait_until_sleeping(supervisor, config.supervisor, 10000);
  // Its own first reads find the pipes empty a moment after it first sleeps.
  if (resting) sleep_ms(500);
  return resting;
}

void bench_idle_then_stop(const BenchConfig& config, pid_t supervisor, const char* situation, const char* row) {
  if (supervisor_at_rest(config, supervisor)) {
    bench_idle(config, supervisor, situation, row);
  } else {
    printf("\n  ! the supervisor did not come to rest%s\n", situation);
    summary_add(false, "%s not measured", row);
  }
  int status = 0;
  if (stop_supervisor(supervisor, &status)) expect_status("the supervisor stopped by SIGTERM", status, 0);
  kill_stray_processes();
}
