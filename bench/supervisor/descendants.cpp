// SPDX-License-Identifier: MIT
// Descendants to kill: how long the supervisor takes to end what its job
// server left behind. Three situations:
// - a stop: the job server has started HELPERS helpers that each left for a
//   session of their own; from SIGTERM to the supervisor's exit;
// - a restart: the job server starts 3,000 such helpers and exits; from its
//   exit to the next job server's main;
// - a tree that keeps forking: every process of a helper's tree forks every
//   millisecond until 4,000 have been made; SIGTERM comes when half are made,
//   and the figure runs to the supervisor's exit.
// The floor of each is a program that starts as many helpers (for the tree,
// as many as the tree made), and on SIGTERM kills each and reaps each, from
// SIGTERM to its exit. Each round measures a figure and then its floor. The
// stops are held to twice their floor; the restart to twice its floor and to
// 2 s, the tree to 3 s.
#include <signal.h>
#include <stdio.h>

#include "supervisor_bench.h"

namespace {

constexpr uint64_t restart_helpers = 3000;
constexpr uint64_t tree_limit = 4000;

// From SIGTERM to the program's exit, in milliseconds; -1 when it failed.
double stop_time(pid_t program, int expected_code, const char* what) {
  int64_t begin = monotonic_ns();
  kill(program, SIGTERM);
  int status = 0;
  if (!wait_exit(program, 120000, &status)) {
    printf("  ! %s did not end within 120 s\n", what);
    return -1;
  }
  double elapsed = double(monotonic_ns() - begin) / 1e6;
  return expect_status(what, status, expected_code) ? elapsed : -1;
}

double floor_run(const BenchConfig& config, uint64_t helpers) {
  stamps_reset(config);
  pid_t program = start_floor_program(config, "kill-floor", helpers);
  if (program < 0 || !wait_for_stamp(&config.stamps->work_end_ns[0], 120000)) {
    printf("  ! the floor program did not start its helpers\n");
    return -1;
  }
  return stop_time(program, 0, "the floor program");
}

double stop_run(const BenchConfig& config, uint64_t helpers) {
  stamps_reset(config);
  pid_t supervisor = start_supervisor(config, "helpers", helpers);
  if (supervisor < 0 || !wait_for_stamp(&config.stamps->work_end_ns[0], 120000)) {
    printf("  ! the job server did not start its helpers\n");
    return -1;
  }
  double elapsed = stop_time(supervisor, 0, "the supervisor stopped by SIGTERM");
  return kill_stray_processes() == 0 ? elapsed : -1;
}

double restart_run(const BenchConfig& config) {
  stamps_reset(config);
  pid_t supervisor = start_supervisor(config, "helpers-exit", restart_helpers);
  if (supervisor < 0 || !wait_for_stamp(&config.stamps->start_ns[1], 120000)) {
    printf("  ! no job server was started after the first\n");
    if (supervisor > 0) stop_time(supervisor, 0, "the supervisor");
    kill_stray_processes();
    return -1;
  }
  double elapsed = double(stamp_read(&config.stamps->start_ns[1]) - stamp_read(&config.stamps->exit_ns[0])) / 1e6;
  bool sound = stop_time(supervisor, 0, "the supervisor stopped by SIGTERM") >= 0;
  return kill_stray_processes() == 0 && sound ? elapsed : -1;
}

// `made` receives how many processes the tree had made when it was killed.
double tree_run(const BenchConfig& config, uint64_t* made) {
  stamps_reset(config);
  pid_t supervisor = start_supervisor(config, "fork-tree", tree_limit);
  if (supervisor < 0) return -1;
  bool grown = false;
  for (int waited = 0; waited < 60000 && !grown; ++waited) {
    grown = __atomic_load_n(&config.stamps->tree_made, __ATOMIC_ACQUIRE) >= tree_limit / 2;
    if (!grown) sleep_ms(1);
  }
  if (!grown) {
    printf("  ! the tree did not grow to half its size within 60 s\n");
    stop_time(supervisor, 0, "the supervisor");
    kill_stray_processes();
    return -1;
  }
  double elapsed = stop_time(supervisor, 0, "the supervisor stopped by SIGTERM");
  uint64_t taken = __atomic_load_n(&config.stamps->tree_made, __ATOMIC_ACQUIRE);
  *made = taken < tree_limit ? taken : tree_limit;
  return kill_stray_processes() == 0 ? elapsed : -1;
}

struct Series {
  std::vector<double> times, floors;
  bool sound = true;
  void add(double time, double floor) {
    sound = sound && time >= 0 && floor >= 0;
    if (time < 0 || floor < 0) return;
    times.push_back(time);
    floors.push_back(floor);
  }
};

void print_round(const char* name, double time, double floor) {
  printf("  %-34s %9.1f ms, floor %9.1f ms\n", name, time, floor);
  fflush(stdout);
}

// A figure is held to `ratio_target` times its floor, or where that is 0 to
// `time_target_ms`: the tree's processes are found list by list and handed up
// one generation at a time as they die, which a flat set of helpers is not,
// so its ratio is shown but the target is the time.
void report(const Series& series, const char* row, double ratio_target, double time_target_ms) {
  if (series.times.empty()) {
    printf("  %s: no round finished\n", row);
    summary_add(false, "%s not measured: no round finished, see above", row);
    return;
  }
  double median = percentile(series.times, 0.5);
  double floor_median = percentile(series.floors, 0.5);
  double ratio = median_ratio(series.times, series.floors);
  bool met = series.sound && (ratio_target > 0 ? ratio <= ratio_target : median <= time_target_ms);
  char target[64];
  if (ratio_target > 0)
    snprintf(target, sizeof target, "target <= %.1fx", ratio_target);
  else
    snprintf(target, sizeof target, "target <= %.0f ms", time_target_ms);
  printf("  %s: median %.1f ms, floor %.1f ms, median of the rounds' ratios %.3fx (%s): %s\n", row, median,
         floor_median, ratio, target, met ? "met" : "MISSED");
  summary_add(met, "%s%9.1f ms, kill+reap %9.1f ms: %5.3fx (%s)%s", row, median, floor_median, ratio, target,
              series.sound ? "" : "; runs misbehaved, see above");
}

}  // namespace

void bench_descendants(const BenchConfig& config) {
  printf("\n== descendants to kill: stop and restart time against a program that kills and reaps as many, %d rounds\n",
         config.repeats);
  const uint64_t sizes[] = {1000, 10000};
  for (uint64_t helpers : sizes) {
    Series series;
    char name[64];
    snprintf(name, sizeof name, "stop with %llu helpers", static_cast<unsigned long long>(helpers));
    for (int round = 0; round < config.repeats; ++round) {
      double time = stop_run(config, helpers);
      double floor = floor_run(config, helpers);
      print_round(name, time, floor);
      series.add(time, floor);
    }
    char row[64];
    snprintf(row, sizeof row, "stop, %5llu helpers ", static_cast<unsigned long long>(helpers));
    report(series, row, 2.0, 0);
  }

  Series restarts;
  for (int round = 0; round < config.repeats; ++round) {
    double time = restart_run(config);
    double floor = floor_run(config, restart_helpers);
    print_round("restart with 3000 helpers", time, floor);
    restarts.add(time, floor);
  }
  report(restarts, "restart, 3000 helpers", 2.0, 0);
  report(restarts, "restart, 3000 helpers", 0, 2000);

  Series trees;
  for (int round = 0; round < config.repeats; ++round) {
    uint64_t made = 0;
    double time = tree_run(config, &made);
    double floor = time < 0 ? -1 : floor_run(config, made);
    char name[64];
    snprintf(name, sizeof name, "stop, tree of %llu still forking", static_cast<unsigned long long>(made));
    print_round(name, time, floor);
    trees.add(time, floor);
  }
  report(trees, "stop, forking tree  ", 0, 3000);
}
