// SPDX-License-Identifier: MIT
// Error-output throughput: numbered 100-byte lines written by the job server to
// its standard error, until the last of them arrives as a message on the log
// socket; the floor is a loop that hands the same lines to syslog one call each,
// into the same socket. Both clocks start at the producer's first write or
// call and stop at the reader's arrival of the last line.
// Without a system log the lines arrive on the supervisor's standard error, a
// pipe read here; the floor is a loop that writes the same lines as shown
// there into such a pipe, one write each, and the supervisor's syslog path is
// measured in the same rounds beside it.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

LogTally wait_for_lines(const BenchConfig& config, LogTally (*read_tally)() = log_reader_tally) {
  int64_t began = monotonic_ns();
  for (;;) {
    LogTally tally = read_tally();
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

// The reader of a standard-error pipe, one at a time: it counts the numbered
// lines as the log reader counts them on the socket and passes over the
// supervisor's own messages.
struct StreamTally {
  std::atomic<uint64_t> lines{0}, out_of_order{0}, malformed{0};
  std::atomic<int64_t> last_line_ns{0}, last_progress_ns{0};
  uint64_t total = 0;
  uint64_t expected_number = 0;
};

StreamTally stream;

LogTally stream_tally() {
  LogTally tally{};
  tally.lines = stream.lines.load();
  tally.out_of_order = stream.out_of_order.load();
  tally.malformed = stream.malformed.load();
  tally.last_line_ns = stream.last_line_ns.load();
  tally.last_progress_ns = stream.last_progress_ns.load();
  return tally;
}

void stream_reset(uint64_t total) {
  stream.lines = 0;
  stream.out_of_order = 0;
  stream.malformed = 0;
  stream.last_line_ns = 0;
  stream.last_progress_ns = 0;
  stream.total = total;
  stream.expected_number = 0;
}

constexpr size_t SHOWN_PREFIX = sizeof BENCH_SHOWN_PREFIX - 1;

void take_shown_line(const char* line, size_t length, int64_t now) {
  if (length < SHOWN_PREFIX + 5 || memcmp(line, BENCH_SHOWN_PREFIX "line ", SHOWN_PREFIX + 5) != 0) return;
  uint64_t number = 0;
  const char* digits = line + SHOWN_PREFIX + 5;
  bool numbered = length == SHOWN_PREFIX + BENCH_LINE_BYTES - 1;
  for (int i = 0; numbered && i < BENCH_LINE_DIGITS; ++i) {
    numbered = digits[i] >= '0' && digits[i] <= '9';
    number = number * 10 + uint64_t(digits[i] - '0');
  }
  if (!numbered) {
    ++stream.malformed;
    return;
  }
  if (number != stream.expected_number) ++stream.out_of_order;
  stream.expected_number = number + 1;
  ++stream.lines;
  stream.last_progress_ns = now;
  if (number + 1 == stream.total) stream.last_line_ns = now;
}

// Reads until every writer has closed the pipe.
void read_stream(int fd) {
  static char buffer[1 << 16];
  size_t kept = 0;
  for (;;) {
    ssize_t got = read(fd, buffer + kept, sizeof buffer - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    int64_t now = monotonic_ns();
    size_t end = kept + size_t(got), start = 0;
    while (const char* newline = static_cast<const char*>(memchr(buffer + start, '\n', end - start))) {
      take_shown_line(buffer + start, size_t(newline - buffer) - start, now);
      start = size_t(newline - buffer) + 1;
    }
    kept = end - start;
    memmove(buffer, buffer + start, kept);
    // A line longer than the buffer is none of the numbered ones.
    if (kept == sizeof buffer) kept = 0;
  }
}

// Starts `start` with the write end of a fresh pipe, which only the started
// program keeps, and counts what arrives at the read end.
template <typename Start>
bool stream_run(const BenchConfig& config, Start start, pid_t* started, std::thread* reader) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  stream_reset(config.lines);
  stamps_reset(config);
  *started = start(ends[1]);
  close(ends[1]);
  if (*started < 0) {
    close(ends[0]);
    return false;
  }
  *reader = std::thread([fd = ends[0]] {
    read_stream(fd);
    close(fd);
  });
  return true;
}

bool supervised_stderr_run(const BenchConfig& config, LineRun* run) {
  pid_t supervisor;
  std::thread reader;
  auto start = [&](int fd) { return start_supervisor_without_log(config, "errors", config.lines, fd); };
  if (!stream_run(config, start, &supervisor, &reader)) return false;
  *run = finish(config, wait_for_lines(config, stream_tally));
  run->cpu_us_per_line = double(cpu_time_ns(supervisor)) / 1000.0 / double(config.lines);
  run->switches_per_1000_lines = double(context_switches(supervisor)) * 1000.0 / double(config.lines);
  int status = 0;
  bool stopped = stop_supervisor(supervisor, &status);
  bool sound = stopped && expect_status("the supervisor without a system log stopped by SIGTERM", status, 0);
  sound = kill_stray_processes() == 0 && sound;
  reader.join();
  return sound;
}

// `mode`: "stderr-lines", a write a line, or "stderr-blocks", a write for
// the lines that one read of the supervisor brings.
bool write_loop_run(const BenchConfig& config, const char* mode, LineRun* run) {
  pid_t writer;
  std::thread reader;
  auto start = [&](int fd) {
    const char* argv[] = {config.job_server, "--workarea", config.work_area, "--server-count", "1", nullptr};
    return spawn_program(config, argv, mode, config.lines, -1, false, fd);
  };
  if (!stream_run(config, start, &writer, &reader)) return false;
  *run = finish(config, wait_for_lines(config, stream_tally));
  int status = 0;
  rusage usage{};
  bool ended = wait_exit(writer, 30000, &status, &usage);
  reader.join();
  double cpu_us = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  run->cpu_us_per_line = cpu_us / double(config.lines);
  run->switches_per_1000_lines = double(usage.ru_nvcsw + usage.ru_nivcsw) * 1000.0 / double(config.lines);
  return ended && expect_status("the write loop", status, 0);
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

void bench_error_output_on_stderr(const BenchConfig& config) {
  printf(
      "\n== error-output throughput without a system log: %llu lines of %d bytes onto standard error, a pipe, %d "
      "rounds\n",
      static_cast<unsigned long long>(config.lines), BENCH_LINE_BYTES, config.repeats);
  std::vector<double> shown, floor, blocks, logged, shown_cpu, floor_cpu;
  bool all_in_order = true, sound = true;
  for (int round = 0; round < config.repeats; ++round) {
    LineRun run;
    sound = supervised_stderr_run(config, &run) && sound;
    print_run("supervisor, stderr", run);
    shown.push_back(run.lines_per_second);
    shown_cpu.push_back(run.cpu_us_per_line);
    all_in_order = all_in_order && run.complete;
    sound = write_loop_run(config, "stderr-lines", &run) && sound;
    print_run("write loop", run);
    floor.push_back(run.lines_per_second);
    floor_cpu.push_back(run.cpu_us_per_line);
    all_in_order = all_in_order && run.complete;
    sound = write_loop_run(config, "stderr-blocks", &run) && sound;
    print_run("block write loop", run);
    blocks.push_back(run.lines_per_second);
    all_in_order = all_in_order && run.complete;
    sound = supervised_run(config, &run) && sound;
    print_run("supervisor, syslog", run);
    logged.push_back(run.lines_per_second);
    all_in_order = all_in_order && run.complete;
  }
  double median = percentile(shown, 0.5);
  double floor_median = percentile(floor, 0.5);
  double logged_median = percentile(logged, 0.5);
  double ratio = median_ratio(shown, floor);
  double against_syslog = median_ratio(shown, logged);
  double against_blocks = median_ratio(shown, blocks);
  bool met = sound && all_in_order && ratio >= 0.9;
  printf(
      "  median %.0f lines/s vs %.0f lines/s; median of the rounds' ratios %.3fx the write loop (target at least "
      "0.9x); %.3fx the supervisor's syslog path (%.0f lines/s); every line arrived in order: %s; %s\n",
      median, floor_median, ratio, against_syslog, logged_median, all_in_order ? "yes" : "NO", met ? "met" : "MISSED");
  double cpu = percentile(shown_cpu, 0.5);
  double floor_cpu_median = percentile(floor_cpu, 0.5);
  printf("  processor time per line: supervisor %.2f us, write loop %.2f us (%.2fx)\n", cpu, floor_cpu_median,
         floor_cpu_median > 0 ? cpu / floor_cpu_median : 0);
  // The supervisor writes the lines of each read together; a loop that does
  // the same without reading shows what that costs it.
  printf("  against the block write loop (40 lines a write, %.0f lines/s): %.3fx (no target)\n",
         percentile(blocks, 0.5), against_blocks);
  summary_add(met,
              "error lines, stderr %9.0f /s, write loop %9.0f /s: %5.3fx (target >= 0.9x); syslog path %9.0f /s: "
              "%5.3fx; block write loop %5.3fx; all in order: %s",
              median, floor_median, ratio, logged_median, against_syslog, against_blocks, all_in_order ? "yes" : "NO");
}
