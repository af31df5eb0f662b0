// SPDX-License-Identifier: MIT
// What it costs to tell a service manager and a fleet's monitoring about the
// job server: the supervisor given NOTIFY_SOCKET (a socket this benchmark
// binds and drains, as systemd would) and "--metrics-file", against the same
// supervisor without them, round by round in the same run. Restart latency
// (a status datagram before every restart, another and a metrics file after
// every start), error-output throughput (counted lines, and a metrics file
// every 10 seconds) and the idle cost, which must stay nothing at all: no
// timer is armed without a watchdog or fresh output.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "supervisor_bench.h"

namespace {

constexpr uint32_t STARTS_PER_RUN = 6;  // the first start and the five restarts allowed
constexpr int64_t STALL_NS = int64_t(20) * 1000000000;

// The service manager's end of NOTIFY_SOCKET. It takes what has come every
// 20 ms, well before the queue could fill, rather than waking at each
// datagram: a reader woken at once would take a processor from the job
// server that the supervisor has just started, and what a service manager
// does with a message is its cost, not the supervisor's.
class ServiceManagerSocket {
 public:
  bool open(const BenchConfig& config) {
    path = std::string(config.scratch) + "/notify.socket";
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    reader = std::thread([this] { drain(); });
    return true;
  }

  void close_socket() {
    stop = true;
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }

  std::string path;
  std::atomic<uint64_t> messages{0};

 private:
  void drain() {
    char datagram[4096];
    while (!stop.load()) {
      sleep_ms(20);
      while (recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) messages += 1;
    }
  }

  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread reader;
};

struct Reporting {
  ServiceManagerSocket service_manager;
  std::string metrics_path;
};

// The supervisor the benchmark always starts, with "--metrics-file" and,
// through this process's environment (which spawn_program hands on), the
// notification socket.
pid_t start_supervisor_reporting(const BenchConfig& config, Reporting& reporting, const char* mode, uint64_t amount) {
  const char* argv[] = {config.supervisor,
                        "--executable",
                        config.job_server,
                        "--workarea",
                        config.work_area,
                        "--server-count",
                        "1",
                        "--metrics-file",
                        reporting.metrics_path.c_str(),
                        nullptr};
  setenv("NOTIFY_SOCKET", reporting.service_manager.path.c_str(), 1);
  pid_t supervisor = spawn_program(config, argv, mode, amount);
  unsetenv("NOTIFY_SOCKET");
  return supervisor;
}

pid_t start_either(const BenchConfig& config, Reporting* reporting, const char* mode, uint64_t amount) {
  return reporting == nullptr ? start_supervisor(config, mode, amount)
                              : start_supervisor_reporting(config, *reporting, mode, amount);
}

// The starts the metrics file counts, as a check that it was written.
long long starts_in_file(const Reporting& reporting) {
  std::string text = read_text_file(reporting.metrics_path.c_str());
  const char name[] = "\nbrisklet_job_server_starts_total ";
  size_t at = text.find(name);
  return at == std::string::npos ? -1 : atoll(text.c_str() + at + strlen(name));
}

bool restart_run(const BenchConfig& config, Reporting* reporting, std::vector<double>& gaps) {
  stamps_reset(config);
  pid_t supervisor = start_either(config, reporting, "exit", 0);
  int status = 0;
  if (supervisor < 0 || !wait_exit(supervisor, 60000, &status)) {
    printf("  ! the supervisor did not give up within 60 s\n");
    return false;
  }
  bool sound = expect_status("the supervisor of a failing job server", status, 1);
  uint32_t started = stamps_started(config);
  if (started != STARTS_PER_RUN) {
    printf("  ! %u job servers started, expected %u\n", started, STARTS_PER_RUN);
    sound = false;
  }
  if (reporting != nullptr && starts_in_file(*reporting) != STARTS_PER_RUN) {
    printf("  ! the metrics file does not count %u starts\n", STARTS_PER_RUN);
    sound = false;
  }
  for (uint32_t k = 0; k + 1 < started && k + 1 < STAMP_SLOTS; ++k) {
    int64_t exited = stamp_read(&config.stamps->exit_ns[k]);
    int64_t next = stamp_read(&config.stamps->start_ns[k + 1]);
    if (exited != 0 && next != 0) gaps.push_back(double(next - exited) / 1000.0);
  }
  return kill_stray_processes() == 0 && sound;
}

// One way of running the supervisor in the restart figure: its gaps, and
// the median of each of its runs.
struct RestartWay {
  Reporting* reporting;  // null: plain
  std::vector<double> gaps;
  std::vector<double> run_medians;
};

void bench_restart_reported(const BenchConfig& config, Reporting& reporting) {
  printf("\n== restart latency with NOTIFY_SOCKET and --metrics-file, %d runs of %u restarts each way\n",
         config.restart_runs, STARTS_PER_RUN - 1);
  // The plain supervisor twice: how far apart two rounds of the very same
  // program come out is the noise that the figure has to be read against.
  RestartWay ways[3] = {{nullptr, {}, {}}, {&reporting, {}, {}}, {nullptr, {}, {}}};
  bool sound = true;
  // Each way first in turn spreads the machine's other load over all alike;
  // the runs of a round come one right after the other, and the ratio of
  // their medians is steadier than one across the whole benchmark when that
  // load comes and goes.
  for (int run = 0; run < config.restart_runs; ++run) {
    for (int turn = 0; turn < 3; ++turn) {
      RestartWay& way = ways[(run + turn) % 3];
      std::vector<double> gaps;
      sound = restart_run(config, way.reporting, gaps) && sound;
      way.gaps.insert(way.gaps.end(), gaps.begin(), gaps.end());
      way.run_medians.push_back(percentile(gaps, 0.5));
    }
  }
  const RestartWay& plain = ways[0];
  const RestartWay& reported = ways[1];
  double plain_median = percentile(plain.gaps, 0.5);
  double median = percentile(reported.gaps, 0.5);
  double ratio = median_ratio(reported.run_medians, plain.run_medians);
  double noise = median_ratio(ways[2].run_medians, plain.run_medians);
  const char* names[3] = {"plain", "NOTIFY_SOCKET, metrics file", "plain again"};
  for (int w = 0; w < 3; ++w)
    printf("  %-28s median %8.1f us   p10 %8.1f   p90 %8.1f   (%zu restarts)\n", names[w],
           percentile(ways[w].gaps, 0.5), percentile(ways[w].gaps, 0.1), percentile(ways[w].gaps, 0.9),
           ways[w].gaps.size());
  bool met = sound && !reported.gaps.empty() && reporting.service_manager.messages.load() > 0 && ratio <= 1.05;
  printf(
      "  median of the rounds' ratios %.3fx the plain supervisor (target at most 1.05x): %s; the plain one "
      "against itself %.3fx\n",
      ratio, met ? "met" : "MISSED", noise);
  summary_add(met, "restart, reported %9.1f us, plain %9.1f us: %5.3fx (target <= 1.05x; plain/plain %5.3fx)%s", median,
              plain_median, ratio, noise, sound ? "" : "; runs misbehaved, see above");
}

// Lines per second from the job server's first write to the last line's
// arrival on the log socket.
double lines_per_second(const BenchConfig& config, bool* complete) {
  int64_t began = monotonic_ns();
  LogTally tally;
  for (;;) {
    tally = log_reader_tally();
    if (tally.lines >= config.lines) break;
    int64_t last = tally.last_progress_ns != 0 ? tally.last_progress_ns : began;
    if (monotonic_ns() - last > STALL_NS) break;
    sleep_ms(5);
  }
  *complete = tally.lines == config.lines && tally.out_of_order == 0 && tally.malformed == 0 && tally.last_line_ns != 0;
  int64_t begin = stamp_read(&config.stamps->work_begin_ns[0]);
  if (begin == 0 || tally.last_line_ns <= begin) return 0;
  return double(tally.lines) * 1e9 / double(tally.last_line_ns - begin);
}

bool lines_round(const BenchConfig& config, Reporting* reporting, std::vector<double>& rates) {
  log_reader_reset(config.lines);
  stamps_reset(config);
  pid_t supervisor = start_either(config, reporting, "errors", config.lines);
  if (supervisor < 0) return false;
  bool complete = false;
  rates.push_back(lines_per_second(config, &complete));
  if (!complete) printf("  ! lines were lost or disordered\n");
  int status = 0;
  bool stopped = stop_supervisor(supervisor, &status);
  bool sound = stopped && expect_status("the supervisor stopped by SIGTERM", status, 0) && complete;
  return kill_stray_processes() == 0 && sound;
}

void bench_error_output_reported(const BenchConfig& config, Reporting& reporting) {
  printf("\n== error-output throughput with NOTIFY_SOCKET and --metrics-file: %llu lines, %d rounds each way\n",
         static_cast<unsigned long long>(config.lines), config.repeats);
  // As for the restarts: plain, reported, and plain again for the noise.
  Reporting* ways[3] = {nullptr, &reporting, nullptr};
  std::vector<double> rates[3];
  bool sound = true;
  for (int round = 0; round < config.repeats; ++round) {
    // Each way first in turn: the later ones of a round run on a warmer machine.
    for (int turn = 0; turn < 3; ++turn) {
      int way = (round + turn) % 3;
      sound = lines_round(config, ways[way], rates[way]) && sound;
    }
    printf("  round %d: plain %9.0f lines/s, reported %9.0f lines/s, plain again %9.0f lines/s\n", round + 1,
           rates[0].back(), rates[1].back(), rates[2].back());
  }
  double ratio = median_ratio(rates[1], rates[0]);
  double noise = median_ratio(rates[2], rates[0]);
  bool met = sound && ratio >= 0.95;
  printf(
      "  median of the rounds' ratios %.3fx the plain supervisor (target at least 0.95x): %s; the plain one against "
      "itself %.3fx\n",
      ratio, met ? "met" : "MISSED", noise);
  summary_add(met, "error lines, reported %9.0f /s, plain %9.0f /s: %5.3fx (target >= 0.95x; plain/plain %5.3fx)",
              percentile(rates[1], 0.5), percentile(rates[0], 0.5), ratio, noise);
}

void bench_idle_reported(const BenchConfig& config, Reporting& reporting) {
  stamps_reset(config);
  pid_t supervisor = start_supervisor_reporting(config, reporting, "sleep", 0);
  if (supervisor < 0) return;
  bench_idle_then_stop(config, supervisor, ", with NOTIFY_SOCKET and --metrics-file", "idle, reported    ");
}

}  // namespace

void bench_service_report(const BenchConfig& config) {
  Reporting reporting;
  std::string metrics_directory = std::string(config.scratch) + "/metrics";
  reporting.metrics_path = metrics_directory + "/brisklet.prom";
  if (mkdir(metrics_directory.c_str(), 0755) != 0 || !reporting.service_manager.open(config)) {
    printf("\n  ! cannot make the notification socket or the metrics directory\n");
    summary_add(false, "reporting: not measured");
    reporting.service_manager.close_socket();
    return;
  }
  bench_idle_reported(config, reporting);
  bench_restart_reported(config, reporting);
  bench_error_output_reported(config, reporting);
  reporting.service_manager.close_socket();
  unlink(reporting.metrics_path.c_str());
  rmdir(metrics_directory.c_str());
}
