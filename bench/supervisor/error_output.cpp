// SPDX-License-Identifier: MIT
// Error-output throughput: numbered 100-byte lines written by the job server to
// its standard error, until the last of them arrives as a message on the log
// socket; the floor is a loop that hands the same lines to syslog one call each,
// into the same socket. Both clocks start at the producer's first write or
// call and stop at the reader's arrival of the last line.
#include "supervisor_bench.h"

namespace {

struct LineRun {
  double lines_per_second = 0;
  // On a shared machine the rate swings with the other load; the processor
  // time the producer spends per line swings much less and tells which side
  // costs more.
  double cpu_us_per_line = 0;
  double switches_per_1000_lines = 0;  // the producer's, voluntary and involuntary
  bool complete = false;
  LogTally tally{};
};

// Lines come in steadily or not at all; a silence this long means they stopped.
constexpr int64_t STALL_NS = int64_t(20) * 1000000000;

LogTally wait_for_lines(const BenchConfig& config) {
  int64_t began = monotonic_ns();
  for (;;) {
    LogTally tally = log_reader_tally();
    if (tally.lines >= config.lines) return tally;
    int64_t last = tally.last_progress_ns != 0 ? tally.last_progress_ns : began;
    if (monotonic_ns() - last > STALL_NS) return tally;
    sleep_ms(5);
  }
}

LineRun finish(const BenchConfig& config, const LogTally& tally) {
  LineRun run;
  run.tally = tally;
  run.complete =
      tally.lines == config.lines && tally.out_of_order == 0 && tally.malformed == 0 && tally.last_line_ns != 0;
  int64_t begin = stamp_read(&config.stamps->work_begin_ns[0]);
  int64_t end = tally.last_line_ns != 0 ? tally.last_line_ns : tally.last_progress_ns;
  if (begin != 0 && end > begin) run.lines_per_second = double(tally.lines) * 1e9 / double(end - begin);
  return run;
}

bool supervised_run(const BenchConfig& config, LineRun* run) {
  log_reader_reset(config.lines);
  stamps_reset(config);
  pid_t supervisor = start_supervisor(config, "errors", config.lines);
  if (supervisor < 0) return false;
  *run = finish(config, wait_for_lines(config));
  run->cpu_us_per_line = double(cpu_time_ns(supervisor)) / 1000.0 / double(config.lines);
  run->switches_per_1000_lines = double(context_switches(supervisor)) * 1000.0 / double(config.lines);
  int status = 0;
  bool stopped = stop_supervisor(supervisor, &status);
  bool sound = stopped && expect_status("the supervisor stopped by SIGTERM", status, 0);
  return kill_stray_processes() == 0 && sound;
}

bool floor_run(const BenchConfig& config, LineRun* run) {
  log_reader_reset(config.lines);
  stamps_reset(config);
  pid_t logger = start_floor_program(config, "syslog", config.lines);
  if (logger < 0) return false;
  *run = finish(config, wait_for_lines(config));
  int status = 0;
  rusage usage{};
  bool ended = wait_exit(logger, 30000, &status, &usage);
  double cpu_us = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  run->cpu_us_per_line = cpu_us / double(config.lines);
  run->switches_per_1000_lines = double(usage.ru_nvcsw + usage.ru_nivcsw) * 1000.0 / double(config.lines);
  return ended && expect_status("the syslog loop", status, 0);
}

void print_run(const char* name, const LineRun& run) {
  printf(
      "  %-20s %7.0f lines/s %5.2f us cpu/line %4.0f switches/1000 lines; received %llu, out of order %llu, "
      "malformed %llu: %s\n",
      name, run.lines_per_second, run.cpu_us_per_line, run.switches_per_1000_lines,
      static_cast<unsigned long long>(run.tally.lines), static_cast<unsigned long long>(run.tally.out_of_order),
      static_cast<unsigned long long>(run.tally.malformed), run.complete ? "all in order" : "LOST OR DISORDERED");
  fflush(stdout);
}

}  // namespace

void bench_error_output(const BenchConfig& config) {
  printf("\n== error-output throughput: %llu lines of %d bytes into the log socket, %d rounds\n",
         static_cast<unsigned long long>(config.lines), BENCH_LINE_BYTES, config.repeats);
  std::vector<double> supervised, floor, supervised_cpu, floor_cpu;
  bool all_in_order = true, sound = true;
  for (int round = 0; round < config.repeats; ++round) {
    LineRun run;
    sound = supervised_run(config, &run) && sound;
    print_run("brisklet-supervisor", run);
    supervised.push_back(run.lines_per_second);
    supervised_cpu.push_back(run.cpu_us_per_line);
    all_in_order = all_in_order && run.complete;
    sound = floor_run(config, &run) && sound;
    print_run("syslog loop", run);
    floor.push_back(run.lines_per_second);
    floor_cpu.push_back(run.cpu_us_per_line);
  }
  double median = percentile(supervised, 0.5);
  double floor_median = percentile(floor, 0.5);
  double ratio = median_ratio(supervised, floor);
  bool met = sound && all_in_order && ratio >= 0.8;
  printf(
      "  median %.0f lines/s vs %.0f lines/s; median of the rounds' ratios %.3fx the syslog loop (target at "
      "least 0.8x); every line arrived in order: %s; %s\n",
      median, floor_median, ratio, all_in_order ? "yes" : "NO", met ? "met" : "MISSED");
  double cpu = percentile(supervised_cpu, 0.5);
  double floor_cpu_median = percentile(floor_cpu, 0.5);
  printf("  processor time per line: supervisor %.2f us, syslog loop %.2f us (%.2fx)\n", cpu, floor_cpu_median,
         floor_cpu_median > 0 ? cpu / floor_cpu_median : 0);
  summary_add(met,
              "error-output lines  %9.0f /s, syslog loop %9.0f /s: %5.3fx (target >= 0.8x); all in order: %s; "
              "cpu/line %.2f vs %.2f us",
              median, floor_median, ratio, all_in_order ? "yes" : "NO", cpu, floor_cpu_median);
}
