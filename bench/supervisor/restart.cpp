// SPDX-License-Identifier: MIT
// Restart latency: from a job server's last instruction to its successor's
// first, both stamped by the job servers themselves. A job server that exits
// at once makes the supervisor restart it five times and give up at the sixth
// end; the floor is the same program run six times by a plain fork, execve and
// waitpid loop from a small static parent, and, since the supervisor makes its
// child without copying itself, by a posix_spawn and waitpid loop too: that
// one is the physical limit of a restart. The same is measured for a job
// server that leaves a helper holding both its pipes behind: its end must be
// noticed as soon, and the helper killed before the next start. And once
// more for job servers that each live 1.5 s: the restart then meets caches
// that the idle spell has let go cold, and its floor is the same fork and
// execve loop whose children live as long.
#include <sys/wait.h>

#include "supervisor_bench.h"

namespace {

constexpr uint32_t STARTS_PER_RUN = 6;  // the first start and the five restarts allowed

// Microseconds from each job server's exit to the next one's start.
void collect_gaps(const BenchConfig& config, std::vector<double>& gaps) {
  uint32_t started = stamps_started(config);
  for (uint32_t k = 0; k + 1 < started && k + 1 < STAMP_SLOTS; ++k) {
    int64_t exited = stamp_read(&config.stamps->exit_ns[k]);
    int64_t next = stamp_read(&config.stamps->start_ns[k + 1]);
    if (exited != 0 && next != 0) gaps.push_back(double(next - exited) / 1000.0);
  }
}

constexpr uint32_t LIFE_MS = 1500;

bool supervised_run(const BenchConfig& config, const char* mode, std::vector<double>& gaps, uint32_t life_ms = 0) {
  stamps_reset(config);
  config.stamps->life_ms = life_ms;
  pid_t supervisor = start_supervisor(config, mode);
  int status = 0;
  if (supervisor < 0 || !wait_exit(supervisor, 60000, &status)) {
    printf("  ! the supervisor did not give up within 60 s\n");
    return false;
  }
  bool sound = expect_status("the supervisor of a failing job server", status, 1);
  if (stamps_started(config) != STARTS_PER_RUN) {
    printf("  ! %u job servers started, expected %u\n", stamps_started(config), STARTS_PER_RUN);
    sound = false;
  }
  collect_gaps(config, gaps);
  return kill_stray_processes() == 0 && sound;
}

bool floor_run(const BenchConfig& config, const char* mode, std::vector<double>& gaps, uint32_t life_ms = 0) {
  stamps_reset(config);
  config.stamps->life_ms = life_ms;
  pid_t parent = start_floor_program(config, mode, STARTS_PER_RUN);
  int status = 0;
  if (parent < 0 || !wait_exit(parent, 60000, &status)) return false;
  collect_gaps(config, gaps);
  return expect_status(mode, status, 0);
}

void print_spread(const char* name, const std::vector<double>& gaps) {
  printf("  %-28s median %8.1f us   p10 %8.1f   p90 %8.1f   min %8.1f   (%zu restarts)\n", name, percentile(gaps, 0.5),
         percentile(gaps, 0.1), percentile(gaps, 0.9), percentile(gaps, 0), gaps.size());
}

struct Variant {
  const char* mode;
  const char* name;
  const char* row;
};

const Variant variants[] = {
    {"exit", "brisklet-supervisor", "restart latency   "},
    {"exit-helper", "  with a helper on the pipes", "  helper on pipes  "},
};

}  // namespace

void bench_restart(const BenchConfig& config, bool plain, bool behind_helper) {
  printf("\n== restart latency: job server exit to the next job server's main, %d runs of %u restarts\n",
         config.restart_runs, STARTS_PER_RUN - 1);
  constexpr size_t count = sizeof variants / sizeof variants[0];
  std::vector<double> supervised[count], floor, spawn_floor;
  const bool chosen[count] = {plain, behind_helper};
  bool sound[count] = {true, true};
  bool floor_sound = true;
  // Alternating the runs spreads the machine's other load over all alike.
  for (int run = 0; run < config.restart_runs; ++run) {
    for (size_t v = 0; v < count; ++v) {
      if (chosen[v]) sound[v] = supervised_run(config, variants[v].mode, supervised[v]) && sound[v];
    }
    floor_sound = floor_run(config, "floor", floor) && floor_sound;
    floor_sound = floor_run(config, "spawn-floor", spawn_floor) && floor_sound;
  }
  for (size_t v = 0; v < count; ++v) {
    if (chosen[v]) print_spread(variants[v].name, supervised[v]);
  }
  print_spread("fork+execve+waitpid", floor);
  print_spread("posix_spawn+waitpid", spawn_floor);
  double floor_median = percentile(floor, 0.5);
  double spawn_median = percentile(spawn_floor, 0.5);
  for (size_t v = 0; v < count; ++v) {
    if (!chosen[v]) continue;
    double median = percentile(supervised[v], 0.5);
    double ratio = floor_median > 0 ? median / floor_median : 0;
    double spawn_ratio = spawn_median > 0 ? median / spawn_median : 0;
    bool met = sound[v] && floor_sound && !supervised[v].empty() && ratio <= 1.2;
    printf("  %s: ratio %.3fx the fork floor (target at most 1.2x): %s; %.3fx posix_spawn\n", variants[v].name, ratio,
           met ? "met" : "MISSED", spawn_ratio);
    summary_add(met, "%s%9.1f us, fork+exec %9.1f us: %5.3fx (target <= 1.2x), posix_spawn %9.1f us: %5.3fx%s",
                variants[v].row, median, floor_median, ratio, spawn_median, spawn_ratio,
                sound[v] && floor_sound ? "" : "; runs misbehaved, see above");
  }
}

void bench_restart_after_life(const BenchConfig& config) {
  printf("\n== restart latency after a %.1f s life: job server exit to the next one's main, %d runs of %u restarts\n",
         LIFE_MS / 1000.0, config.life_runs, STARTS_PER_RUN - 1);
  std::vector<double> supervised, floor;
  bool sound = true;
  for (int run = 0; run < config.life_runs; ++run) {
    sound = supervised_run(config, "live", supervised, LIFE_MS) && sound;
    sound = floor_run(config, "live-floor", floor, LIFE_MS) && sound;
  }
  print_spread("brisklet-supervisor", supervised);
  print_spread("fork+execve+waitpid", floor);
  double median = percentile(supervised, 0.5);
  double floor_median = percentile(floor, 0.5);
  double ratio = floor_median > 0 ? median / floor_median : 0;
  bool met = sound && !supervised.empty() && ratio <= 1.15;
  printf("  ratio %.3fx the fork floor after the same idle (target at most 1.15x): %s\n", ratio,
         met ? "met" : "MISSED");
  summary_add(met, "after a 1.5 s life%9.1f us, fork+exec %9.1f us: %5.3fx (target <= 1.15x)%s", median, floor_median,
              ratio, sound ? "" : "; runs misbehaved, see above");
}
