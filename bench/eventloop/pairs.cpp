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
// at the first write. Figures are medians over all runs.
//
// Usage: bench_eventloop_pairs [--only floor|lifo|wait|read] [--pipes N] [--active A]
//                              [--rounds R]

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
#include <vector>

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

struct Samples {
  std::vector<double> with_setup;
  std::vector<double> without_setup;
  std::vector<double> per_event;
  long events = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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
    samples->with_setup.push_back(double(end - set_up_at));
    samples->without_setup.push_back(double(end - started_at));
    samples->per_event.push_back(double(end - started_at) / double(fired));
    samples->events += fired;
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

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  const char* only = nullptr;
  int only_pipes = 0;
  int only_active = 0;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (strcmp(argv[i], "--pipes") == 0) only_pipes = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--active") == 0) only_active = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
  }
  int most_pipes = std::min(10'000, (descriptor_room() - 32) / 2);
  std::vector<int> pipe_counts = {100, 1'000, most_pipes};
  std::vector<int> active_counts = {1, 100};
  if (only_pipes != 0) pipe_counts = {only_pipes};
  if (only_active != 0) active_counts = {only_active};

  printf("%7s %6s %6s | %-6s %12s %12s %9s | %-11s %-11s %-11s %-10s\n", "pipes", "active", "events", "idiom",
         "run+set-up", "run", "per event", "ratio+setup", "ratio run", "ratio event", "event/lifo");
  for (int pipes : pipe_counts) {
    for (int active : active_counts) {
      Config config{pipes, active, pipes, std::max(10, 50'000 / pipes)};
      Samples floor;
      Samples floor_lifo;
      Samples wait;
      Samples read;
      for (int round = 0; round < rounds; round += 1) {
        if (only == nullptr || strcmp(only, "floor") == 0) run_floor(config, false, &floor);
        if (only == nullptr || strcmp(only, "lifo") == 0) run_floor(config, true, &floor_lifo);
        if (only == nullptr || strcmp(only, "wait") == 0) run_loop(config, Idiom::wait, &wait);
        if (only == nullptr || strcmp(only, "read") == 0) run_loop(config, Idiom::read, &read);
      }
      double floor_setup = median(floor.with_setup);
      double floor_run = median(floor.without_setup);
      double floor_event = median(floor.per_event);
      struct Row {
        const char* name;
        const Samples* samples;
      } rows[] = {{"floor", &floor}, {"lifo", &floor_lifo}, {"wait", &wait}, {"read", &read}};
      double lifo_event = median(floor_lifo.per_event);
      for (const Row& row : rows) {
        if (row.samples->with_setup.empty()) continue;
        double setup = median(row.samples->with_setup);
        double run = median(row.samples->without_setup);
        double event = median(row.samples->per_event);
        printf("%7d %6d %6ld | %-6s %10.1fus %10.1fus %7.0fns |", pipes, active,
               row.samples->events / long(row.samples->with_setup.size()), row.name, setup / 1e3, run / 1e3, event);
        if (floor_run > 0) {
          printf(" %9.2fx  %9.2fx  %9.2fx", setup / floor_setup, run / floor_run, event / floor_event);
        }
        if (lifo_event > 0) printf("  %9.2fx", event / lifo_event);
        printf("\n");
      }
      fflush(stdout);
    }
  }
  return 0;
}
