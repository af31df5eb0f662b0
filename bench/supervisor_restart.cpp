// Restart latency: from a job server's last instruction to its successor's
// first, both stamped by the job servers themselves. A job server that exits
// at once makes the supervisor restart it five times and give up at the sixth
// end; the floor is the same program run six times by a plain fork, execve and
// waitpid loop from a small static parent.
#include <sys/wait.h>

#include "supervisor_bench.h"

namespace {

constexpr uint32_t STARTS_PER_RUN = 6;  // the first start and the five restarts allowed

// Microseconds from each job server's exit to the next one's start.
void collect_gaps(const BenchConfig &config, std::vector<double> &gaps) {
  uint32_t started = stamps_started(config);
  for (uint32_t k = 0; k + 1 < started && k + 1 < STAMP_SLOTS; ++k) {
    int64_t exited = stamp_read(&config.stamps->exit_ns[k]);
    int64_t next = stamp_read(&config.stamps->start_ns[k + 1]);
    if (exited != 0 && next != 0) gaps.push_back(double(next - exited) / 1000.0);
  }
}

bool supervised_run(const BenchConfig &config, std::vector<double> &gaps) {
  stamps_reset(config);
  pid_t supervisor = start_supervisor(config, "exit");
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

bool floor_run(const BenchConfig &config, std::vector<double> &gaps) {
  stamps_reset(config);
  pid_t parent = start_floor_program(config, "floor", STARTS_PER_RUN);
  int status = 0;
  if (parent < 0 || !wait_exit(parent, 60000, &status)) return false;
  collect_gaps(config, gaps);
  return expect_status("the fork, execve and waitpid loop", status, 0);
}

void print_spread(const char *name, const std::vector<double> &gaps) {
  printf("  %-28s median %8.1f us   p10 %8.1f   p90 %8.1f   min %8.1f   (%zu restarts)\n", name,
         percentile(gaps, 0.5), percentile(gaps, 0.1), percentile(gaps, 0.9), percentile(gaps, 0), gaps.size());
}

}  // namespace

void bench_restart(const BenchConfig &config) {
  printf("\n== restart latency: job server exit to the next job server's main, %d runs of %u restarts\n",
         config.restart_runs, STARTS_PER_RUN - 1);
  std::vector<double> supervised, floor;
  bool sound = true;
  // Alternating the two spreads the machine's other load over both alike.
  for (int run = 0; run < config.restart_runs; ++run) {
    sound = supervised_run(config, supervised) && sound;
    sound = floor_run(config, floor) && sound;
  }
  print_spread("brisklet-supervisor", supervised);
  print_spread("fork+execve+waitpid", floor);
  double median = percentile(supervised, 0.5);
  double floor_median = percentile(floor, 0.5);
  double ratio = floor_median > 0 ? median / floor_median : 0;
  bool met = sound && !supervised.empty() && ratio <= 3.0;
  printf("  ratio %.3fx the floor (target at most 3x): %s\n", ratio, met ? "met" : "MISSED");
  summary_add(met, "restart latency     %9.1f us, fork+exec %9.1f us: %5.3fx (target <= 3x)%s", median, floor_median,
              ratio, sound ? "" : "; runs misbehaved, see above");
}
