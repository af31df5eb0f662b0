// SPDX-License-Identifier: MIT
// Two comparisons, each against its floor in the same run, with Google
// Benchmark's repetitions interleaved at random so that outside load falls on
// both sides alike:
// - start to outcome of a child that exits at once, against posix_spawn and
//   waitpid of the same program (medians);
// - reading 256 MiB that a child writes to its standard output, through the
//   machine with a 64 KiB buffer, against a plain blocking read loop (best
//   repetition).
// Each iteration times itself (manual time), so that only the child's run is
// measured, not the event loop's set-up around it.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/comparison.h"
#include "process/process_machine.h"

// Runs a child program once per iteration through a process machine inside an event loop, and
// through bare posix_spawn code as the floor, then prints the ratios. On the machine side,
// run_machine enters the loop with a starter timer, whose callback launches the child; data
// callbacks count bytes, and the termination callback records the elapsed time. These callbacks
// share the global `bench`, so one machine runs at a time. The benchmark bodies hand the recorded
// times to Google Benchmark, and print_ratios reads the chosen aggregates once all runs are over.
extern char** environ;

namespace {

constexpr int start_repetitions = 10;
// A repetition's figure is the mean of its 200 starts, and the median is then taken over the 10
// repetitions, so each contender starts 2,000 children.
constexpr int starts_per_repetition = 200;
constexpr int throughput_repetitions = 5;
constexpr long long throughput_mib = 256;
constexpr uint32_t read_size = 65536;

// The monotonic clock keeps adjustments of the system time out of the differences. 5 s and
// 250,000,000 ns become 5.25.
double now_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Ends the whole program, so a failed child or call never leaves a figure in the table.
[[noreturn]] void die(const char* what) {
  fprintf(stderr, "bench_process: %s failed\n", what);
  exit(1);
}

// One machine driven the way the supervisor drives it: every data callback
// continues, and the termination callback stops and starts again.
struct MachineBench {
  ProcessMachine machine{};
  IoHandle starter{};
  unsigned char out[read_size];
  unsigned char err[4096];
  char* arguments[3] = {nullptr, nullptr, nullptr};
  // Children still to finish, the running one included.
  int remaining = 0;
  double started = 0;
  // One entry per finished child, in seconds; callers clear it before a run.
  std::vector<double> times;
  int first_reap_found_it = 0;
  unsigned long long bytes = 0;
};

// Set by run_machine before the loop starts; the callbacks find their state through it, as
// `user_value` is left at 0.
MachineBench* bench = nullptr;

void on_data(IoHandle* handle) {
  // Both output streams arrive here, but only standard output counts towards the expected total.
  // The count is taken before continuing, while `cursor` still describes this delivery.
  if (handle == &bench->machine.stdout_handle) bench->bytes += handle->cursor;
  Failure failure;
  if (!process_machine_continue(&bench->machine, &failure)) die("continue");
}

void on_pipe_failure(IoHandle*, int) { die("reading the child's output"); }

// Needed early because on_termination starts the next child, while start_next registers
// on_termination.
void start_next(EventLoop* loop);

void on_termination(ProcessMachine* machine, ProcessOutcome outcome) {
  // Read first, so that the checks and the stop below are not part of the measured time.
  double elapsed = now_seconds() - bench->started;
  // An outcome without an exit code is refused just like a nonzero one.
  if (outcome.exit_code == nullptr || *outcome.exit_code != 0) die("the child");
  bench->times.push_back(elapsed);
  // The poll timer is registered only when the first non-blocking reap came
  // too early.
  if ((machine->state & PM_POLL_REGISTERED) == 0) bench->first_reap_found_it += 1;
  // Fetched before the stop, so that the next start does not depend on what stopping leaves in the
  // handle.
  EventLoop* loop = machine->stdout_handle.loop;
  process_machine_stop(machine);
  // With a count of 1 this drops to 0 and nothing more is started; with 3, two more children
  // follow.
  if (--bench->remaining > 0) start_next(loop);
}

void start_next(EventLoop* loop) {
  ProcessStartInfo info{
      .loop = loop,
      .executable = bench->arguments[0],
      .arguments = bench->arguments,
      .environment = environ,
      .working_directory = nullptr,
      .user_value = 0,
      .on_stdin_done = nullptr,
      .on_stdout_data = on_data,
      .on_stderr_data = on_data,
      .on_stdin_failure = on_pipe_failure,
      .on_stdout_failure = on_pipe_failure,
      .on_stderr_failure = on_pipe_failure,
      .on_termination = on_termination,
      .stdout_buffer = bench->out,
      .stderr_buffer = bench->err,
      .stdout_size = sizeof bench->out,
      .stderr_size = sizeof bench->err,
      .signal_mask = nullptr,
  };
  Failure failure;
  // Taken after `info` is filled in, so that the time covers the start call and what follows it.
  bench->started = now_seconds();
  if (!process_machine_start(&bench->machine, &info, &failure)) die("process_machine_start");
}

void on_starter(IoHandle* starter) {
  // The starter has done its work once the loop runs. Its storage belongs to MachineBench, so its
  // `loop` field can still be read after the removal.
  io_handle_remove(starter);
  start_next(starter->loop);
}

// Runs `count` children one after the other through the machine.
void run_machine(MachineBench* state, const char* program, const char* argument, int count) {
  // Resets the arguments, the count and the starter, but not `times`, `bytes` or
  // `first_reap_found_it`: the caller clears those it reads.
  bench = state;
  state->arguments[0] = const_cast<char*>(program);
  // May be null, which ends the argument list right after the program name; otherwise the
  // untouched third element ends it.
  state->arguments[1] = const_cast<char*>(argument);
  state->remaining = count;
  state->starter = IoHandle{};
  // A pure timer has no descriptor. It is the loop's one initial handle and serves to get a
  // callback from inside the running loop.
  state->starter.fd = -1;
  state->starter.flags = IO_PURE_TIMER;
  state->starter.on_complete = on_starter;
  state->starter.request = IO_REQ_READ;
  IoHandle* handles[] = {&state->starter, nullptr};
  int error = 0;
  if (!event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) die("event_loop_run");
}

double spawn_and_wait(const char* program) {
  char* arguments[] = {const_cast<char*>(program), nullptr};
  double started = now_seconds();
  pid_t pid;
  if (posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) != 0) die("posix_spawn");
  int status = 0;
  // A status of 0 means a normal exit with code 0, so death by a signal is refused too.
  if (waitpid(pid, &status, 0) != pid || status != 0) die("waitpid");
  return now_seconds() - started;
}

double plain_read_loop(const char* program, const char* argument, unsigned long long* bytes) {
  // The same size as the machine's output buffer, so both sides can take up to 64 KiB per read.
  static unsigned char buffer[read_size];
  // The time includes creating the pipe, spawning, reading to the end and reaping.
  double started = now_seconds();
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char* arguments[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program, &actions, nullptr, arguments, environ) != 0) die("posix_spawn");
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading; while it stayed open, read would block
  // instead of returning 0 after the child's exit.
  close(fds[1]);
  *bytes = 0;
  for (;;) {
    ssize_t count = read(fds[0], buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) die("read");
    *bytes += static_cast<unsigned long long>(count);
  }
  close(fds[0]);
  // Reaped after end of file: waiting first would deadlock as soon as the child filled the pipe.
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || status != 0) die("waitpid");
  return now_seconds() - started;
}

// Totals over all repetitions, not just the median one; print_ratios turns them into a percentage.
int first_reap_found_it = 0;
int machine_starts = 0;

void start_machine(benchmark::State& state) {
  // Static because the struct holds the 64 KiB buffer; it is reused by every iteration, hence the
  // clearing below.
  static MachineBench machine;
  for (auto _ : state) {
    machine.times.clear();
    machine.first_reap_found_it = 0;
    run_machine(&machine, EXIT_NOW_PROGRAM, nullptr, 1);
    // One child was run, so its time is the first entry.
    state.SetIterationTime(machine.times[0]);
    first_reap_found_it += machine.first_reap_found_it;
    machine_starts += 1;
  }
}

void start_spawn(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(spawn_and_wait(EXIT_NOW_PROGRAM));
}

std::string writer_argument() { return std::to_string(throughput_mib); }

// 256 MiB is 268,435,456 bytes; both readers must arrive at exactly this number.
const unsigned long long throughput_bytes = static_cast<unsigned long long>(throughput_mib) * 1024 * 1024;

void read_machine(benchmark::State& state) {
  static MachineBench machine;
  std::string argument = writer_argument();
  for (auto _ : state) {
    machine.bytes = 0;
    machine.times.clear();
    run_machine(&machine, WRITER_PROGRAM, argument.c_str(), 1);
    if (machine.bytes != throughput_bytes) die("machine read count");
    state.SetIterationTime(machine.times[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * throughput_bytes));
}

void read_plain(benchmark::State& state) {
  std::string argument = writer_argument();
  for (auto _ : state) {
    unsigned long long bytes = 0;
    state.SetIterationTime(plain_read_loop(WRITER_PROGRAM, argument.c_str(), &bytes));
    if (bytes != throughput_bytes) die("plain read count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * throughput_bytes));
}

// Google Benchmark passes one value per repetition. The list must not be empty, since the result
// of min_element is dereferenced.
double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

struct Contender {
  const char* name;
  void (*body)(benchmark::State&);
};

void register_benchmarks() {
  const Contender starts[] = {{"start/machine", start_machine}, {"start/spawn", start_spawn}};
  const Contender reads[] = {{"read/machine", read_machine}, {"read/plain", read_plain}};
  for (const Contender& contender : starts) {
    benchmark::RegisterBenchmark(contender.name, contender.body)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(starts_per_repetition)
        ->Repetitions(start_repetitions);
  }
  // Outside load only ever adds time: the best repetition is the least disturbed.
  for (const Contender& contender : reads) {
    benchmark::RegisterBenchmark(contender.name, contender.body)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(throughput_repetitions)
        ->ComputeStatistics("min", minimum);
  }
}

// Keeps the aggregate each comparison is judged by, in seconds.
// The starts are compared by their medians, the reads by their best runs.
bool wanted(const std::string& name, const std::string& aggregate) {
  // Searching backwards from position 0 makes this a prefix test: "start/spawn" gives 0 and keeps
  // "median", "read/plain" gives npos and keeps "min". The latter must match the name given to
  // ComputeStatistics.
  return aggregate == (name.rfind("start/", 0) == 0 ? "median" : "min");
}

void print_ratios(ComparisonReporter& figures) {
  double machine = figures["start/machine"].real_seconds;
  double floor = figures["start/spawn"].real_seconds;
  int total = start_repetitions * starts_per_repetition;
  printf("\nstart to outcome, child exits at once (%d starts each, median of %d repetitions)\n", total,
         start_repetitions);
  printf("  process machine            %9.1f us\n", machine * 1e6);
  printf("  posix_spawn + waitpid      %9.1f us\n", floor * 1e6);
  printf("  ratio machine/floor        %9.2fx   (target at most 3.00x: %s)\n", machine / floor,
         machine / floor <= 3.0 ? "met" : "MISSED");
  // The lower bound of 1 avoids a division by zero when the start benchmark was filtered out.
  printf("  first non-blocking reap found the child in %d of %d starts (%.1f%%)\n\n", first_reap_found_it,
         machine_starts, 100.0 * first_reap_found_it / std::max(machine_starts, 1));
  double machine_best = figures["read/machine"].real_seconds;
  double plain_best = figures["read/plain"].real_seconds;
  double mib = static_cast<double>(throughput_mib);
  printf("reading %lld MiB of a child's output with a 64 KiB buffer (best of %d)\n", throughput_mib,
         throughput_repetitions);
  printf("  process machine            %9.0f MiB/s\n", mib / machine_best);
  printf("  blocking read loop         %9.0f MiB/s\n", mib / plain_best);
  // A ratio of throughputs, so the times are inverted: 0.08 s plain and 0.16 s through the machine
  // are 3,200 and 1,600 MiB/s, which gives 0.50x and misses the target.
  printf("  ratio machine/plain        %9.2fx   (target at least 0.80x: %s)\n", plain_best / machine_best,
         plain_best / machine_best >= 0.8 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (!start_comparison(argc, argv)) return 1;
  register_benchmarks();
  ComparisonReporter reporter(wanted);
  run_comparison(&reporter, print_ratios);
  return 0;
}
