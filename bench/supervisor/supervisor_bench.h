// SPDX-License-Identifier: MIT
// The pieces of the supervisor benchmark program: it runs the real daemon in a
// private mount and PID namespace whose /dev/log is a socket of its own, and
// prints every figure next to a floor measured in the same run.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "supervisor_stamps.h"

struct BenchConfig {
  const char* supervisor = nullptr;
  const char* job_server = nullptr;
  const char* bare_openlog = nullptr;
  char scratch[256] = {};  // the run's own directory: the supervisor's current directory
  char work_area[320] = {};
  char stamps_path[320] = {};
  BenchStamps* stamps = nullptr;
  int restart_runs = 20;
  int life_runs = 4;
  int repeats = 5;
  uint64_t lines = 1000000;
  uint64_t bytes = uint64_t(1) << 30;
  int idle_seconds = 5;
};

// Summary of the run: one row per figure, printed at the end.
void summary_add(bool met, const char* format, ...) __attribute__((format(printf, 2, 3)));
void summary_print();
double percentile(std::vector<double> values, double fraction);
// Each round measures a figure and its floor one right after the other; the
// ratio within a round is steadier than one across rounds when the machine's
// other load comes and goes.
double median_ratio(const std::vector<double>& values, const std::vector<double>& floors);

// Namespace and log socket. The caller of private_log_enter returns from it
// only in the namespace's first process; the original process waits for it and
// exits with its status.
bool private_log_enter(BenchConfig& config, int* log_socket);
void private_log_leave(const BenchConfig& config);

// The log socket's reader: it drains every message as fast as it can and keeps
// a tally of the numbered lines, which must arrive all and in order.
struct LogTally {
  uint64_t messages;
  uint64_t lines;
  uint64_t out_of_order;  // lines whose number was not the one after the previous line's
  uint64_t malformed;     // numbered lines with a wrong priority or length
  int64_t last_line_ns;   // arrival of the line numbered total - 1
  int64_t last_progress_ns;
};
void log_reader_start(int log_socket);
void log_reader_reset(uint64_t total_lines);
LogTally log_reader_tally();
void log_reader_print_recent(FILE* out);

// Processes. Every program runs in the run's directory with /dev/null on the
// standard streams unless stated otherwise.
std::string read_text_file(const char* path);
int64_t monotonic_ns();
int64_t cpu_time_ns(pid_t pid);         // processor time of a running process, user and system
long long context_switches(pid_t pid);  // of a running process, voluntary and involuntary
void sleep_ms(int milliseconds);
pid_t spawn_program(const BenchConfig& config, const char* const* argv, const char* mode, uint64_t amount,
                    int stdout_fd = -1, bool first_of_pid_namespace = false, int stderr_fd = -1,
                    bool without_system_log = false);
pid_t start_supervisor(const BenchConfig& config, const char* mode, uint64_t amount = 0, bool as_pid1 = false);
// With /dev/log refusing connections and its standard error on `stderr_fd`.
pid_t start_supervisor_without_log(const BenchConfig& config, const char* mode, uint64_t amount, int stderr_fd);
pid_t start_floor_program(const BenchConfig& config, const char* mode, uint64_t amount, int stdout_fd = -1);
bool wait_exit(pid_t pid, int timeout_ms, int* status, struct rusage* usage = nullptr);
bool stop_supervisor(pid_t pid, int* status);
const char* describe_status(int status, char* text, size_t size);
bool expect_status(const char* what, int status, int expected_code);
int kill_stray_processes();
void stamps_reset(const BenchConfig& config);
int64_t stamp_read(const int64_t* slot);
uint32_t stamps_started(const BenchConfig& config);
bool wait_for_stamp(const int64_t* slot, int timeout_ms);
bool wait_until_sleeping(pid_t pid, const char* executable, int timeout_ms);

// The measurements.
void bench_restart(const BenchConfig& config, bool plain, bool behind_helper);
void bench_restart_after_life(const BenchConfig& config);
void bench_error_output(const BenchConfig& config);
// The same lines where the supervisor has no system log: on its standard error.
void bench_error_output_on_stderr(const BenchConfig& config);
void bench_drain(const BenchConfig& config);
// `situation` completes the heading, `row` names the summary row.
void bench_idle(const BenchConfig& config, pid_t supervisor, const char* situation, const char* row);
// Whether a supervisor just started came to rest, its job server started and
// sleeping and its first reads done.
bool supervisor_at_rest(const BenchConfig& config, pid_t supervisor);
// The idle cost of a supervisor just started, once it rests; then stops it.
void bench_idle_then_stop(const BenchConfig& config, pid_t supervisor, const char* situation, const char* row);
void bench_zombies(const BenchConfig& config);
void bench_descendants(const BenchConfig& config);
// Restart latency, error-output throughput and idle cost with NOTIFY_SOCKET
// and "--metrics-file", each against the plain supervisor.
void bench_service_report(const BenchConfig& config);
void bench_footprint(const BenchConfig& config, pid_t supervisor);
