// Two costs of the loop that involve no descriptor traffic, each against a
// baseline measured in the same run:
// - a chain of 1,000,000 immediate completions of a request that makes no
//   system call (code 8), against a bare sigsetjmp/siglongjmp round trip;
// - arming and cancelling 100,000 timers that share one timeout (an idle
//   timeout: inserted at the tail in constant time), and 10,000 timers with
//   random timeouts (inserted by walking the queue), against one read of the
//   monotonic clock, which every arming makes.

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "eventloop/event_loop.h"

namespace {

constexpr int CHAIN_LENGTH = 1'000'000;
constexpr int SHARED_TIMERS = 100'000;
constexpr int RANDOM_TIMERS = 10'000;
constexpr int REPEATS = 7;

int64_t now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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
  std::vector<double> pair_ns;
};
Timers* timers;

void arm_and_cancel(IoHandle* starter) {
  EventLoop* loop = starter->loop;
  int error = 0;
  for (int repeat = 0; repeat < REPEATS; repeat += 1) {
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
    timers->pair_ns.push_back(double(now_ns() - started) / double(timers->handles.size()));
  }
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
  return median(state.pair_ns);
}

}  // namespace

int main() {
  std::vector<double> jumps;
  std::vector<double> chains;
  std::vector<double> clocks;
  std::vector<double> shared;
  std::vector<double> random_pairs;
  for (int repeat = 0; repeat < REPEATS; repeat += 1) {
    jumps.push_back(jump_round_trip_ns());
    chains.push_back(chained_completion_ns());
    clocks.push_back(clock_read_ns());
    shared.push_back(timer_pair_ns(SHARED_TIMERS, false));
    random_pairs.push_back(timer_pair_ns(RANDOM_TIMERS, true));
  }
  double jump = median(jumps);
  double chained = median(chains);
  double clock = median(clocks);
  double shared_pair = median(shared);
  double random_pair = median(random_pairs);
  printf("%-52s %8s %10s\n", "", "ns each", "ratio");
  printf("%-52s %8.1f %10s\n", "baseline: sigsetjmp + siglongjmp round trip", jump, "1.00x");
  printf("%-52s %8.1f %9.2fx\n", "chained immediate completion (code 8), 1,000,000", chained, chained / jump);
  printf("%-52s %8.1f %10s\n", "baseline: clock_gettime(CLOCK_MONOTONIC)", clock, "1.00x");
  printf("%-52s %8.1f %9.2fx\n", "arm + cancel, 100,000 timers sharing one timeout", shared_pair, shared_pair / clock);
  printf("%-52s %8.1f %9.2fx\n", "arm + cancel, 10,000 timers with random timeouts", random_pair, random_pair / clock);
  return 0;
}
