// SPDX-License-Identifier: MIT
// Three costs of the loop that involve no descriptor traffic, each against a
// baseline measured in the same run:
// - a chain of 1,000,000 immediate completions of a request that makes no
//   system call (code 8), against a bare sigsetjmp/siglongjmp round trip;
// - arming and cancelling 100,000 timers that share one timeout (an idle
//   timeout: inserted at the tail in constant time), and 10,000 timers with
//   random timeouts (inserted by walking the queue), against one read of the
//   monotonic clock, which every arming makes;
// - the processor time per expiry of 50,000 pure timers due over one second,
//   against a hand-written epoll loop that keeps the same deadlines in a
//   sorted array and expires every due one after each wake-up.
// Google Benchmark repeats each in random order among the others, so that
// outside load falls on both sides alike, and keeps the median repetition;
// each iteration times itself (manual time), so that the loop's set-up around
// the measured part is left out. The ratios and their targets come last.

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/comparison.h"
#include "eventloop/event_loop.h"

namespace {

constexpr int CHAIN_LENGTH = 1'000'000;
constexpr int SHARED_TIMERS = 100'000;
constexpr int RANDOM_TIMERS = 10'000;
constexpr int REPETITIONS = 7;
constexpr int FIRING_TIMERS = 50'000;
constexpr int64_t FIRING_FIRST_NS = 1'000'000;
constexpr int64_t FIRING_SPACING_NS = 20'000;  // the last one due a second after the first

int64_t now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int64_t cpu_ns() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// --- Baselines -------------------------------------------------------------

sigjmp_buf baseline_jump;
volatile int baseline_counter;
volatile int64_t baseline_started;

__attribute__((noinline)) void jump_back() { siglongjmp(baseline_jump, 1); }

double jump_round_trip_ns() {
  baseline_counter = 0;
  baseline_started = now_ns();
  sigsetjmp(baseline_jump, 0);
  if (baseline_counter < CHAIN_LENGTH) {
    baseline_counter = baseline_counter + 1;
    jump_back();
  }
  return double(now_ns() - baseline_started) / CHAIN_LENGTH;
}

double clock_read_ns() {
  constexpr int reads = 1'000'000;
  timespec sink{};
  int64_t started = now_ns();
  for (int i = 0; i < reads; i += 1) {
    clock_gettime(CLOCK_MONOTONIC, &sink);
    asm volatile("" : : "r"(&sink) : "memory");
  }
  return double(now_ns() - started) / reads;
}

// --- Chained immediate completions ------------------------------------------

struct Chain {
  IoHandle handle{};
  int completions = 0;
  int64_t started = 0;
  int64_t ended = 0;
};
Chain* chain;

void chain_complete(IoHandle* handle) {
  chain->completions += 1;
  if (chain->completions == CHAIN_LENGTH) {
    chain->ended = now_ns();
    io_handle_remove(handle);
    return;
  }
  handle->request = IO_REQ_WAITED;
  int error = 0;
  io_handle_request(handle, &error);
}

void chain_start(IoHandle* starter) {
  io_handle_remove(starter);
  int error = 0;
  event_loop_add(starter->loop, &chain->handle, &error);
  chain->started = now_ns();
  io_handle_request(&chain->handle, &error);
}

double chained_completion_ns() {
  int fds[2];
  if (pipe(fds) != 0) exit(1);
  close(fds[1]);
  Chain state;
  chain = &state;
  state.handle.fd = fds[0];
  state.handle.flags = IO_POLLABLE;
  state.handle.offset = -1;
  state.handle.request = IO_REQ_WAITED;
  state.handle.on_complete = chain_complete;
  IoHandle starter{};
  starter.fd = -1;
  starter.flags = IO_PURE_TIMER;
  starter.request = IO_REQ_READ;
  starter.on_complete = chain_start;
  IoHandle* handles[] = {&starter, nullptr};
  int error = 0;
  if (!event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error) || state.completions != CHAIN_LENGTH) exit(1);
  return double(state.ended - state.started) / CHAIN_LENGTH;
}

// --- Timers ------------------------------------------------------------------

struct Timers {
  std::vector<IoHandle> handles;
  double pair_ns = 0;
};
Timers* timers;

void arm_and_cancel(IoHandle* starter) {
  EventLoop* loop = starter->loop;
  int error = 0;
  for (IoHandle& handle : timers->handles) {
    handle.request = 0;
    event_loop_add(loop, &handle, &error);
  }
  int64_t started = now_ns();
  for (IoHandle& handle : timers->handles) {
    handle.request = IO_REQ_READ;
    io_handle_request(&handle, &error);
  }
  for (IoHandle& handle : timers->handles) io_handle_remove(&handle);
  timers->pair_ns = double(now_ns() - started) / double(timers->handles.size());
  io_handle_remove(starter);
}

double timer_pair_ns(int count, bool random_timeouts) {
  Timers state;
  timers = &state;
  state.handles.resize(count);
  std::mt19937 random(12345);
  std::uniform_int_distribution<int32_t> nanoseconds(0, 999'999'999);
  for (IoHandle& handle : state.handles) {
    handle = IoHandle{};
    handle.fd = -1;
    handle.flags = IO_PURE_TIMER;
    handle.timeout = random_timeouts ? IoTime{1, nanoseconds(random)} : IoTime{10, 0};
  }
  IoHandle starter{};
  starter.fd = -1;
  starter.flags = IO_PURE_TIMER;
  starter.request = IO_REQ_READ;
  starter.on_complete = arm_and_cancel;
  IoHandle* handles[] = {&starter, nullptr};
  int error = 0;
  if (!event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) exit(1);
  return state.pair_ns;
}

// --- Timers firing -------------------------------------------------------------

// The floor's timers: deadlines in a sorted array, each wake-up expiring
// every one that is due, through a call as the loop's callbacks are.
struct FloorTimers {
  std::vector<int64_t> deadlines;
  size_t next = 0;
  long expired = 0;
  long wake_ups = 0;
};

__attribute__((noinline)) void floor_expire(FloorTimers* timers) { timers->expired += 1; }

double floor_firing_ns(long* wake_ups) {
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  FloorTimers timers;
  int64_t armed_at = now_ns();
  for (int i = 0; i < FIRING_TIMERS; i += 1) {
    timers.deadlines.push_back(armed_at + FIRING_FIRST_NS + i * FIRING_SPACING_NS);
  }
  int64_t started = cpu_ns();
  for (;;) {
    int64_t now = now_ns();
    while (timers.next < timers.deadlines.size() && timers.deadlines[timers.next] <= now) {
      floor_expire(&timers);
      timers.next += 1;
    }
    if (timers.next == timers.deadlines.size()) break;
    int64_t wait_ms = (timers.deadlines[timers.next] - now + 999'999) / 1'000'000;
    epoll_event events[10];
    epoll_wait(epoll_fd, events, 10, int(wait_ms));
    timers.wake_ups += 1;
  }
  double per_expiry = double(cpu_ns() - started) / double(timers.expired);
  close(epoll_fd);
  *wake_ups = timers.wake_ups;
  return per_expiry;
}

struct Firing {
  std::vector<IoHandle> handles;
  int expired = 0;
  int64_t started = 0;
  int64_t ended = 0;
};
Firing* firing;

void firing_expired(IoHandle* handle, int) {
  io_handle_remove(handle);
  firing->expired += 1;
  if (firing->expired == FIRING_TIMERS) firing->ended = cpu_ns();
}

// Armed in the order of their deadlines, so that each arming inserts at the
// end of the timer queue and the figure is the expiries' alone.
void firing_arm(IoHandle* starter) {
  EventLoop* loop = starter->loop;
  io_handle_remove(starter);
  int error = 0;
  for (IoHandle& handle : firing->handles) {
    if (!event_loop_add(loop, &handle, &error)) exit(1);
  }
  firing->started = cpu_ns();
}

double loop_firing_ns() {
  Firing state;
  firing = &state;
  state.handles.resize(FIRING_TIMERS);
  for (int i = 0; i < FIRING_TIMERS; i += 1) {
    IoHandle& handle = state.handles[i];
    handle = IoHandle{};
    handle.fd = -1;
    handle.flags = IO_PURE_TIMER;
    handle.request = IO_REQ_READ;
    int64_t timeout = FIRING_FIRST_NS + i * FIRING_SPACING_NS;
    handle.timeout = IoTime{int32_t(timeout / 1'000'000'000), int32_t(timeout % 1'000'000'000)};
    handle.on_failure = firing_expired;
  }
  IoHandle starter{};
  starter.fd = -1;
  starter.flags = IO_PURE_TIMER;
  starter.request = IO_REQ_READ;
  starter.on_complete = firing_arm;
  IoHandle* handles[] = {&starter, nullptr};
  int error = 0;
  if (!event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error) || state.expired != FIRING_TIMERS) exit(1);
  return double(state.ended - state.started) / FIRING_TIMERS;
}

// --- Google Benchmark ----------------------------------------------------------

// Each body reports the nanoseconds of one operation as its iteration time,
// so that every figure below reads per operation.
void set_ns(benchmark::State& state, double ns) { state.SetIterationTime(ns * 1e-9); }

void jump_baseline(benchmark::State& state) {
  for (auto _ : state) set_ns(state, jump_round_trip_ns());
}

void chain_loop(benchmark::State& state) {
  for (auto _ : state) set_ns(state, chained_completion_ns());
}

void clock_baseline(benchmark::State& state) {
  for (auto _ : state) set_ns(state, clock_read_ns());
}

void shared_timers(benchmark::State& state) {
  for (auto _ : state) set_ns(state, timer_pair_ns(SHARED_TIMERS, false));
}

void random_timers(benchmark::State& state) {
  for (auto _ : state) set_ns(state, timer_pair_ns(RANDOM_TIMERS, true));
}

void firing_floor(benchmark::State& state) {
  long wake_ups = 0;
  for (auto _ : state) set_ns(state, floor_firing_ns(&wake_ups));
  state.counters["wake_ups"] = double(wake_ups);
}

void firing_loop(benchmark::State& state) {
  for (auto _ : state) set_ns(state, loop_firing_ns());
}

struct Contender {
  const char* name;
  void (*body)(benchmark::State&);
};

const Contender contenders[] = {
    {"chain/jump", jump_baseline},    {"chain/loop", chain_loop},       {"timers/clock", clock_baseline},
    {"timers/shared", shared_timers}, {"timers/random", random_timers}, {"firing/floor", firing_floor},
    {"firing/loop", firing_loop},
};

void register_benchmarks() {
  for (const Contender& contender : contenders) {
    benchmark::RegisterBenchmark(contender.name, contender.body)
        ->UseManualTime()
        ->Unit(benchmark::kNanosecond)
        ->Iterations(1)
        ->Repetitions(REPETITIONS);
  }
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Each benchmark's median, in nanoseconds per operation, and the floor's
// wake-ups.
void print_ratios(ComparisonReporter& reporter) {
  std::map<std::string, double> ns;
  for (const auto& [name, figure] : reporter.figures) ns[name] = figure.real_seconds * 1e9;
  double floor_wake_ups = reporter["firing/floor"].counters["wake_ups"];
  double jump = ns["chain/jump"];
  double chained = ns["chain/loop"];
  double clock = ns["timers/clock"];
  double shared_pair = ns["timers/shared"];
  double random_pair = ns["timers/random"];
  double floor_firing = ns["firing/floor"];
  double loop_firing = ns["firing/loop"];
  printf("\nmedians of %d repetitions\n", REPETITIONS);
  printf("%-52s %8s %10s\n", "", "ns each", "ratio");
  printf("%-52s %8.1f %10s\n", "baseline: sigsetjmp + siglongjmp round trip", jump, "1.00x");
  printf("%-52s %8.1f %9.2fx   (target under 30 ns: %s)\n", "chained immediate completion (code 8), 1,000,000", chained,
         chained / jump, verdict(chained < 30));
  printf("%-52s %8.1f %10s\n", "baseline: clock_gettime(CLOCK_MONOTONIC)", clock, "1.00x");
  printf("%-52s %8.1f %9.2fx   (target under 60 ns: %s)\n", "arm + cancel, 100,000 timers sharing one timeout",
         shared_pair, shared_pair / clock, verdict(shared_pair < 60));
  printf("%-52s %8.1f %9.2fx\n", "arm + cancel, 10,000 timers with random timeouts", random_pair, random_pair / clock);
  printf("%-52s %8.1f %10s   (%.0f wake-ups)\n", "baseline: epoll loop expiring all due, CPU/expiry", floor_firing,
         "1.00x", floor_wake_ups);
  printf("%-52s %8.1f %9.2fx   (target at most 1.50x: %s)\n", "50,000 timers firing over 1 s, CPU per expiry",
         loop_firing, loop_firing / floor_firing, verdict(loop_firing / floor_firing <= 1.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (!start_comparison(argc, argv)) return 1;
  register_benchmarks();
  ComparisonReporter reporter(keep_aggregate("median"));
  run_comparison(&reporter, print_ratios);
  return 0;
}
