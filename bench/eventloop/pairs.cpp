// SPDX-License-Identifier: MIT
// N socketpairs in a ring, A of them primed with one byte; every byte read
// from pair i is written into pair i+1 until the run's writes are used up.
// The loop runs it with two idioms, each in the same process as the floor,
// a hand-written edge-triggered epoll loop doing the same work (taking each
// batch of events first to last, as the loop does, and, as "lifo", last to
// first):
//   wait: each handle waits with IO_REQ_WAIT (no system call to arm) and its
//         completion reads and writes itself;
//   read: each handle requests a partial read, whose attempt costs one empty
//         read per re-armed request unless bytes came in before it.
// "With set-up" includes re-arming every watcher for the run; "without" starts
// at the first write. One iteration is one session of runs on a new ring, timed
// by hand (manual time) so that building the ring and registering it stay out;
// Google Benchmark repeats the sessions (3 unless --benchmark_repetitions says
// otherwise) in random order among the other contenders, so that outside load
// falls on all alike, and the figures are medians of the repetitions. The table
// of ratios and the targets come last. --benchmark_filter picks idioms and
// sizes by name: <idiom>/<pipes>/<active>.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/comparison.h"
#include "eventloop/event_loop.h"

namespace {

constexpr size_t CHUNK = 64;

int64_t now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct Config {
  int pipes;
  int active;
  int writes;  // per run; as many as there are pipes
  int runs;
};

struct Ring {
  std::vector<int> read_fds;   // where each pipe's events come from
  std::vector<int> write_fds;  // where the previous pipe writes to
  explicit Ring(int pipes) {
    for (int i = 0; i < pipes; i += 1) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        perror("socketpair");
        exit(1);
      }
      read_fds.push_back(fds[0]);
      write_fds.push_back(fds[1]);
    }
  }
  ~Ring() {
    for (int fd : read_fds) {
      if (fd >= 0) close(fd);
    }
    for (int fd : write_fds) close(fd);
  }
};

// Sums over one session's runs.
struct Samples {
  double with_setup = 0;
  double without_setup = 0;
  long events = 0;
  int runs = 0;
};

// Shared by both sides: the run's counters and what one readable pipe does.
struct Run {
  const Config* config;
  const Ring* ring;
  long count = 0;
  long fired = 0;
  long writes = 0;
  int64_t set_up_at = 0;
  int64_t started_at = 0;

  void prime() {
    started_at = now_ns();
    count = 0;
    fired = 0;
    writes = config->writes;
    int space = config->pipes / config->active;
    for (int i = 0; i < config->active; i += 1) {
      if (write(ring->write_fds[i * space], "e", 1) == 1) fired += 1;
    }
  }

  void consume(int index, const unsigned char* bytes, ssize_t length) {
    if (length <= 0) return;
    count += length;
    long forward = std::min<long>(length, writes);
    if (forward == 0) return;
    int next = index + 1 == config->pipes ? 0 : index + 1;
    ssize_t written = write(ring->write_fds[next], bytes, size_t(forward));
    if (written > 0) {
      writes -= written;
      fired += written;
    }
  }

  bool done() const { return count == fired; }

  void record(Samples* samples) const {
    int64_t end = now_ns();
    samples->with_setup += double(end - set_up_at);
    samples->without_setup += double(end - started_at);
    samples->events += fired;
    samples->runs += 1;
  }
};

// --- The floor -------------------------------------------------------------

struct FloorWatcher {
  int fd;
  int index;
};

// `last_first` takes each batch of events from its end; in a ring where
// every pipe is active the order decides how often a byte finds its
// successor already waiting, so the same bytes cost a different number of
// reads and writes.
void run_floor(const Config& config, bool last_first, Samples* samples) {
  Ring ring(config.pipes);
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  std::vector<FloorWatcher> watchers(config.pipes);
  for (int i = 0; i < config.pipes; i += 1) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = &watchers[i];
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, ring.read_fds[i], &event);
  }
  Run run{&config, &ring};
  for (int r = 0; r < config.runs; r += 1) {
    run.set_up_at = now_ns();
    // Registration stays; a watcher is re-armed by resetting its record.
    for (int i = 0; i < config.pipes; i += 1) watchers[i] = FloorWatcher{ring.read_fds[i], i};
    run.prime();
    while (!run.done()) {
      epoll_event events[10];
      int ready = epoll_wait(epoll_fd, events, 10, -1);
      for (int e = 0; e < ready; e += 1) {
        int taken = last_first ? ready - 1 - e : e;
        FloorWatcher* watcher = static_cast<FloorWatcher*>(events[taken].data.ptr);
        unsigned char bytes[CHUNK];
        ssize_t length;
        do {
          length = read(watcher->fd, bytes, CHUNK);
        } while (length == -1 && errno == EINTR);
        run.consume(watcher->index, bytes, length);
      }
    }
    run.record(samples);
  }
  close(epoll_fd);
}

// --- The loop --------------------------------------------------------------

enum class Idiom { wait, read };

struct LoopBench {
  Idiom idiom;
  Run run;
  Samples* samples;
  std::vector<IoHandle> handles;
  std::vector<unsigned char> buffers;
  IoHandle settle{};
  int runs_done = 0;
  bool running = false;
  bool settle_requested = false;
  bool settle_returned = false;
};
LoopBench* bench;

void arm(IoHandle* handle) {
  int error = 0;
  if (bench->idiom == Idiom::wait) {
    handle->request = IO_REQ_WAIT;
  } else {
    handle->request = IO_REQ_READ | IO_REQ_PARTIAL;
  }
  io_handle_request(handle, &error);
}

void start_run() {
  bench->run.set_up_at = now_ns();
  // A wait request never completes at once, so each call returns; a read
  // request finds its pipe empty between runs, and returns as well.
  for (IoHandle& handle : bench->handles) arm(&handle);
  bench->run.prime();
  bench->running = true;
}

void finish_run() {
  bench->run.record(bench->samples);
  bench->running = false;
  bench->runs_done += 1;
  if (bench->runs_done < bench->run.config->runs) {
    start_run();
    return;
  }
  for (IoHandle& handle : bench->handles) io_handle_remove(&handle);
}

void pipe_ready(IoHandle* handle) {
  int index = int(handle - bench->handles.data());
  if (bench->idiom == Idiom::wait) {
    unsigned char bytes[CHUNK];
    ssize_t length;
    do {
      length = read(handle->fd, bytes, CHUNK);
    } while (length == -1 && errno == EINTR);
    bench->run.consume(index, bytes, length);
  } else {
    bench->run.consume(index, handle->buffer, handle->cursor);
  }
  if (bench->running && bench->run.done()) {
    finish_run();
    return;
  }
  arm(handle);
}

void pipe_failed(IoHandle* handle, int error) {
  fprintf(stderr, "pipe %d failed: %s\n", int(handle - bench->handles.data()), strerror(error));
  exit(1);
}

// Registration raises one writable event per socket; the runs start once the
// loop has nothing left to do, which a pure timer without timeout finds out:
// its request polls for readiness and completes at once (not returning) only
// when no other work is waiting, and otherwise yields (returning).
void settle_complete(IoHandle* settle) {
  if (bench->settle_requested && !bench->settle_returned) {
    io_handle_remove(settle);
    start_run();
    return;
  }
  bench->settle_requested = true;
  bench->settle_returned = false;
  settle->request = IO_REQ_READ;
  int error = 0;
  io_handle_request(settle, &error);
  bench->settle_returned = true;
}

void run_loop(const Config& config, Idiom idiom, Samples* samples) {
  Ring ring(config.pipes);
  LoopBench state{idiom, Run{&config, &ring}, samples, {}, {}, {}, 0, false, false, false};
  bench = &state;
  state.handles.resize(config.pipes);
  state.buffers.resize(size_t(config.pipes) * CHUNK);
  std::vector<IoHandle*> list;
  for (int i = 0; i < config.pipes; i += 1) {
    IoHandle& handle = state.handles[i];
    handle = IoHandle{};
    handle.fd = ring.read_fds[i];
    ring.read_fds[i] = -1;  // the loop closes it on removal
    handle.flags = IO_POLLABLE;
    handle.offset = -1;
    handle.buffer = &state.buffers[size_t(i) * CHUNK];
    handle.end = CHUNK;
    handle.request = idiom == Idiom::wait ? IO_REQ_WAIT : IO_REQ_READ | IO_REQ_PARTIAL;
    handle.on_complete = pipe_ready;
    handle.on_failure = pipe_failed;
    list.push_back(&handle);
  }
  state.settle.fd = -1;
  state.settle.flags = IO_PURE_TIMER;
  state.settle.offset = -1;
  state.settle.request = IO_REQ_READ;
  state.settle.on_complete = settle_complete;
  list.push_back(&state.settle);
  list.push_back(nullptr);
  int error = 0;
  if (!event_loop_run(list.data(), nullptr, 0, nullptr, nullptr, &error)) {
    fprintf(stderr, "event_loop_run: %s\n", strerror(error));
    exit(1);
  }
}

void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int descriptor_room() {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  return int(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// --- Google Benchmark ----------------------------------------------------------

constexpr const char* IDIOMS[] = {"floor", "lifo", "wait", "read"};

void run_idiom(const Config& config, int idiom, Samples* samples) {
  if (idiom < 2) {
    run_floor(config, idiom == 1, samples);
    return;
  }
  run_loop(config, idiom == 2 ? Idiom::wait : Idiom::read, samples);
}

// The iteration time is one run without set-up; the run with set-up and the
// events per run go along as counters, whose medians are kept as well.
void session(benchmark::State& state, Config config, int idiom) {
  Samples samples;
  for (auto _ : state) {
    samples = Samples{};
    run_idiom(config, idiom, &samples);
    state.SetIterationTime(samples.without_setup / samples.runs * 1e-9);
  }
  state.counters["setup_ns"] = samples.with_setup / samples.runs;
  state.counters["events"] = double(samples.events) / samples.runs;
}

std::string name_of(int idiom, int pipes, int active) {
  return std::string(IDIOMS[idiom]) + "/" + std::to_string(pipes) + "/" + std::to_string(active);
}

std::vector<int> pipe_counts() {
  int most_pipes = std::min(10'000, (descriptor_room() - 32) / 2);
  return {100, 1'000, most_pipes};
}

constexpr int ACTIVE_COUNTS[] = {1, 100};

void register_benchmarks() {
  for (int pipes : pipe_counts()) {
    for (int active : ACTIVE_COUNTS) {
      Config config{pipes, active, pipes, std::max(10, 50'000 / pipes)};
      for (int idiom = 0; idiom < 4; idiom += 1) {
        benchmark::RegisterBenchmark(name_of(idiom, pipes, active).c_str(), session, config, idiom)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(1);
      }
    }
  }
}

// The medians of one row: nanoseconds per run with and without set-up, and
// events per run.
struct Figures {
  double setup = 0;
  double run = 0;
  double events = 0;
};

constexpr double WAIT_TARGET = 1.3;

// Prints one row against its floor; returns whether it is a wait row that
// misses the target.
bool print_row(int idiom, int pipes, int active, const Figures& row, const Figures* floor, const Figures* lifo) {
  double event = row.run / row.events;
  printf("%7d %6d %6.0f | %-6s %10.1fus %10.1fus %7.0fns |", pipes, active, row.events, IDIOMS[idiom], row.setup / 1e3,
         row.run / 1e3, event);
  bool missed = false;
  if (floor != nullptr) {
    double setup_ratio = row.setup / floor->setup;
    double run_ratio = row.run / floor->run;
    printf(" %9.2fx  %9.2fx  %9.2fx", setup_ratio, run_ratio, event / (floor->run / floor->events));
    missed = idiom == 2 && (setup_ratio > WAIT_TARGET || run_ratio > WAIT_TARGET);
  }
  if (lifo != nullptr) printf("  %9.2fx", event / (lifo->run / lifo->events));
  if (idiom == 2 && floor != nullptr) printf("  %s", missed ? "MISSED" : "met");
  printf("\n");
  return missed;
}

const Figures* find(const std::map<std::string, Figures>& figures, int idiom, int pipes, int active) {
  auto found = figures.find(name_of(idiom, pipes, active));
  return found == figures.end() ? nullptr : &found->second;
}

void print_ratios(ComparisonReporter& reporter) {
  std::map<std::string, Figures> figures;
  for (auto& [name, figure] : reporter.figures)
    figures[name] = {figure.counters["setup_ns"], figure.real_seconds * 1e9, figure.counters["events"]};
  printf("\n%7s %6s %6s | %-6s %12s %12s %9s | %-11s %-11s %-11s %-10s %s\n", "pipes", "active", "events", "idiom",
         "run+set-up", "run", "per event", "ratio+setup", "ratio run", "ratio event", "event/lifo", "target");
  int wait_rows = 0;
  int misses = 0;
  for (int pipes : pipe_counts()) {
    for (int active : ACTIVE_COUNTS) {
      const Figures* floor = find(figures, 0, pipes, active);
      const Figures* lifo = find(figures, 1, pipes, active);
      for (int idiom = 0; idiom < 4; idiom += 1) {
        const Figures* row = find(figures, idiom, pipes, active);
        if (row == nullptr) continue;
        if (print_row(idiom, pipes, active, *row, floor, lifo)) misses += 1;
        if (idiom == 2 && floor != nullptr) wait_rows += 1;
      }
    }
  }
  if (wait_rows > 0) {
    printf("\nwait idiom at most %.2fx the floor, with and without set-up: %s (%d of %d rows over)\n", WAIT_TARGET,
           misses == 0 ? "met" : "MISSED", misses, wait_rows);
  }
}

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  if (!start_comparison(argc, argv, {"--benchmark_repetitions=3"})) return 1;
  register_benchmarks();
  ComparisonReporter reporter(keep_aggregate("median"));
  run_comparison(&reporter, print_ratios);
  return 0;
}
