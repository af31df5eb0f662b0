// Two comparisons, each against its floor in the same run, interleaved in
// rounds so that outside load falls on both sides alike:
// - start to outcome of a child that exits at once, against posix_spawn and
//   waitpid of the same program;
// - reading 256 MiB that a child writes to its standard output, through the
//   machine with a 64 KiB buffer, against a plain blocking read loop.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "process/process_machine.h"

extern char** environ;

namespace {

constexpr int start_rounds = 10;
constexpr int starts_per_round = 200;
constexpr int throughput_rounds = 5;
constexpr long long throughput_mib = 256;
constexpr uint32_t read_size = 65536;

double now_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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
  int remaining = 0;
  double started = 0;
  std::vector<double> times;
  int first_reap_found_it = 0;
  unsigned long long bytes = 0;
};

MachineBench* bench = nullptr;

void on_data(IoHandle* handle) {
  if (handle == &bench->machine.stdout_handle) bench->bytes += handle->cursor;
  Failure failure;
  if (!process_machine_continue(&bench->machine, &failure)) die("continue");
}

void on_pipe_failure(IoHandle*, int) { die("reading the child's output"); }

void start_next(EventLoop* loop);

void on_termination(ProcessMachine* machine, ProcessOutcome outcome) {
  double elapsed = now_seconds() - bench->started;
  if (outcome.exit_code == nullptr || *outcome.exit_code != 0) die("the child");
  bench->times.push_back(elapsed);
  // The poll timer is registered only when the first non-blocking reap came
  // too early.
  if ((machine->state & PM_POLL_REGISTERED) == 0) bench->first_reap_found_it += 1;
  EventLoop* loop = machine->stdout_handle.loop;
  process_machine_stop(machine);
  if (--bench->remaining > 0) start_next(loop);
}

void start_next(EventLoop* loop) {
  ProcessStartInfo info{};
  info.loop = loop;
  info.executable = bench->arguments[0];
  info.arguments = bench->arguments;
  info.environment = environ;
  info.on_stdout_data = on_data;
  info.on_stderr_data = on_data;
  info.on_stdin_failure = on_pipe_failure;
  info.on_stdout_failure = on_pipe_failure;
  info.on_stderr_failure = on_pipe_failure;
  info.on_termination = on_termination;
  info.stdout_buffer = bench->out;
  info.stderr_buffer = bench->err;
  info.stdout_size = sizeof bench->out;
  info.stderr_size = sizeof bench->err;
  Failure failure;
  bench->started = now_seconds();
  if (!process_machine_start(&bench->machine, &info, &failure)) die("process_machine_start");
}

void on_starter(IoHandle* starter) {
  io_handle_remove(starter);
  start_next(starter->loop);
}

// Runs `count` children one after the other through the machine.
void run_machine(MachineBench* state, const char* program, const char* argument, int count) {
  bench = state;
  state->arguments[0] = const_cast<char*>(program);
  state->arguments[1] = const_cast<char*>(argument);
  state->remaining = count;
  state->starter = IoHandle{};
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
  if (waitpid(pid, &status, 0) != pid || status != 0) die("waitpid");
  return now_seconds() - started;
}

double plain_read_loop(const char* program, const char* argument, unsigned long long* bytes) {
  static unsigned char buffer[read_size];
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
  close(fds[1]);
  *bytes = 0;
  for (;;) {
    ssize_t count = read(fds[0], buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) die("read");
    *bytes += static_cast<unsigned long long>(count);
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || status != 0) die("waitpid");
  return now_seconds() - started;
}

void compare_starts() {
  std::vector<double> machine_times;
  std::vector<double> spawn_times;
  int first_reap_found_it = 0;
  static MachineBench state;
  for (int round = 0; round < start_rounds; ++round) {
    state.times.clear();
    state.first_reap_found_it = 0;
    run_machine(&state, EXIT_NOW_PROGRAM, nullptr, starts_per_round);
    machine_times.insert(machine_times.end(), state.times.begin(), state.times.end());
    first_reap_found_it += state.first_reap_found_it;
    for (int i = 0; i < starts_per_round; ++i) spawn_times.push_back(spawn_and_wait(EXIT_NOW_PROGRAM));
  }
  double machine = median(machine_times);
  double floor = median(spawn_times);
  int total = start_rounds * starts_per_round;
  printf("start to outcome, child exits at once (%d starts each, medians)\n", total);
  printf("  process machine            %9.1f us\n", machine * 1e6);
  printf("  posix_spawn + waitpid      %9.1f us\n", floor * 1e6);
  printf("  ratio machine/floor        %9.2fx   (target at most 3.00x: %s)\n", machine / floor,
         machine / floor <= 3.0 ? "met" : "MISSED");
  printf("  first non-blocking reap found the child in %d of %d starts (%.1f%%)\n\n", first_reap_found_it,
         total, 100.0 * first_reap_found_it / total);
}

void compare_throughput() {
  char argument[32];
  snprintf(argument, sizeof argument, "%lld", throughput_mib);
  const unsigned long long expected = static_cast<unsigned long long>(throughput_mib) * 1024 * 1024;
  double machine_best = 1e30;
  double plain_best = 1e30;
  static MachineBench state;
  for (int round = 0; round < throughput_rounds; ++round) {
    state.bytes = 0;
    state.times.clear();
    run_machine(&state, WRITER_PROGRAM, argument, 1);
    if (state.bytes != expected) die("machine read count");
    machine_best = std::min(machine_best, state.times[0]);
    unsigned long long bytes = 0;
    plain_best = std::min(plain_best, plain_read_loop(WRITER_PROGRAM, argument, &bytes));
    if (bytes != expected) die("plain read count");
  }
  double mib = static_cast<double>(throughput_mib);
  printf("reading %lld MiB of a child's output with a 64 KiB buffer (best of %d)\n", throughput_mib,
         throughput_rounds);
  printf("  process machine            %9.0f MiB/s\n", mib / machine_best);
  printf("  blocking read loop         %9.0f MiB/s\n", mib / plain_best);
  printf("  ratio machine/plain        %9.2fx   (target at least 0.80x: %s)\n", plain_best / machine_best,
         plain_best / machine_best >= 0.8 ? "met" : "MISSED");
}

}  // namespace

int main() {
  compare_starts();
  compare_throughput();
  return 0;
}
