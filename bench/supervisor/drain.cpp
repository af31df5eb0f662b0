// SPDX-License-Identifier: MIT
// Standard-output drain: the job server writes a fixed amount to its standard
// output as fast as the pipe takes it; its own stamps around the writes give
// the rate, so the figure is how fast the reader empties the pipe. The floor
// reads the same program's output with a plain loop of blocking 64 KiB reads.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "supervisor_bench.h"

namespace {

double megabytes_per_second(const BenchConfig& config) {
  int64_t begin = stamp_read(&config.stamps->work_begin_ns[0]);
  int64_t end = stamp_read(&config.stamps->work_end_ns[0]);
  if (begin == 0 || end <= begin) return 0;
  return double(config.bytes) / 1e6 * 1e9 / double(end - begin);
}

bool supervised_run(const BenchConfig& config, double* rate) {
  stamps_reset(config);
  pid_t supervisor = start_supervisor(config, "drain", config.bytes);
  if (supervisor < 0) return false;
  bool drained = wait_for_stamp(&config.stamps->work_end_ns[0], 300000);
  if (!drained) printf("  ! the job server's output was not drained within 300 s\n");
  *rate = megabytes_per_second(config);
  int status = 0;
  bool stopped = stop_supervisor(supervisor, &status);
  bool sound = stopped && expect_status("the supervisor stopped by SIGTERM", status, 0);
  return kill_stray_processes() == 0 && drained && sound;
}

bool read_all(int fd, uint64_t bytes) {
  alignas(4096) static char buffer[65536];
  uint64_t total = 0;
  while (total < bytes) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    total += uint64_t(got);
  }
  return true;
}

bool floor_run(const BenchConfig& config, double* rate) {
  stamps_reset(config);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  pid_t writer = start_floor_program(config, "drain", config.bytes, pipe_fds[1]);
  close(pipe_fds[1]);
  if (writer < 0) {
    close(pipe_fds[0]);
    return false;
  }
  bool drained = read_all(pipe_fds[0], config.bytes);
  // The writer stamps the end once its last write returns, which may be a
  // moment after the reader has taken the last bytes.
  drained = drained && wait_for_stamp(&config.stamps->work_end_ns[0], 10000);
  *rate = megabytes_per_second(config);
  kill(writer, SIGKILL);
  int status = 0;
  wait_exit(writer, 10000, &status);
  close(pipe_fds[0]);
  return drained;
}

}  // namespace

void bench_drain(const BenchConfig& config) {
  printf("\n== standard-output drain: %llu bytes written by the job server, %d rounds\n",
         static_cast<unsigned long long>(config.bytes), config.repeats);
  std::vector<double> supervised, floor;
  bool sound = true;
  for (int round = 0; round < config.repeats; ++round) {
    double rate = 0;
    sound = supervised_run(config, &rate) && sound;
    supervised.push_back(rate);
    printf("  %-28s %8.0f MB/s\n", "brisklet-supervisor", rate);
    sound = floor_run(config, &rate) && sound;
    floor.push_back(rate);
    printf("  %-28s %8.0f MB/s\n", "64 KiB read loop", rate);
    fflush(stdout);
  }
  double median = percentile(supervised, 0.5);
  double floor_median = percentile(floor, 0.5);
  double ratio = median_ratio(supervised, floor);
  bool met = sound && ratio >= 0.8;
  printf(
      "  median %.0f MB/s vs %.0f MB/s; median of the rounds' ratios %.3fx the read loop (target at least 0.8x): %s\n",
      median, floor_median, ratio, met ? "met" : "MISSED");
  summary_add(met, "stdout drain        %9.0f MB/s, read loop %9.0f MB/s: %5.3fx (target >= 0.8x)", median,
              floor_median, ratio);
}
