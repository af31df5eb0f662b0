// SPDX-License-Identifier: MIT
#pragma once

// Drives one ProcessMachine inside a real event loop with the fixture program
// as its child, and records everything the machine reports, run by run (a run
// is one start, so that restarts stay apart).

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "process/process_internal.h"
#include "process/process_machine.h"

namespace process_test {

enum class OutcomeKind { exit_code, signal, start_error, failure };

struct Outcome {
  OutcomeKind kind;
  int32_t value;    // exit code, signal or start error
  Failure failure;  // for OutcomeKind::failure
};

struct Event {
  enum Kind { out_data, err_data, out_end, err_end, out_failure, err_failure, end } kind;
  uint32_t bytes;
};

struct ChildRun {
  pid_t pid = -1;
  std::string out;
  std::string err;
  std::vector<Event> events;
  std::vector<Outcome> outcomes;
  std::vector<int> read_failures;
  int stdin_completions = 0;
  uint32_t stdin_cursor = 0;
  bool stdin_end = false;
  ino_t pipe_inodes[3] = {0, 0, 0};  // stdin, stdout, stderr, as the parent sees them
  uint32_t largest_chunk = 0;
};

struct Script {
  std::vector<std::string> commands;  // fixture commands, see process_fixture.cpp
  std::string executable;             // empty: the fixture
  const char* working_directory = nullptr;
  uint32_t stdout_size = 4096;
  uint32_t stderr_size = 4096;
};

// What a hook wants the data callback to do next. Requests that may complete
// at once stay in the harness's own frames, never inside a hook.
enum class Action { proceed, done, write_stdin };

class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Runs the loop with `first`; true when event_loop_run ended normally.
  // With `register_in_loop` the machine is started from inside the loop and
  // registers its handles itself; otherwise it is started before the loop
  // and its handles are handed to the run.
  bool run(const Script& first, bool register_in_loop);

  // Starts the machine again with the running loop, as a restart does.
  bool start(const Script& script, EventLoop* loop, Failure* failure);

  // Removes the harness's own timers; the run ends once the machine is
  // stopped as well.
  void finish();

  ChildRun& current() { return runs.back(); }

  ProcessMachine machine{};
  std::vector<ChildRun> runs;
  std::vector<unsigned char> write_data;
  bool timed_out = false;
  // Started before the loop: whether the run gets the stderr handle too, or
  // the case registers it later itself.
  bool hand_over_stderr = true;
  bool run_error = false;
  std::vector<Failure> continue_failures;

  std::function<Action(Harness&, IoHandle*)> on_data;
  std::function<void(Harness&)> on_end;   // default: stop and finish
  std::function<bool(Harness&)> on_tick;  // true: no more ticks
  std::function<Action(Harness&)> after_start;
  std::function<void(Harness&, IoHandle*)> on_stdin_done;

  // Internal, for the callbacks.
  void started_from_loop(IoHandle* starter);
  void after_data(IoHandle* handle);
  void write_now();
  void record_outcome(const ProcessOutcome& outcome);
  void tick(IoHandle* ticker);

  IoHandle starter{};
  IoHandle guard{};
  IoHandle ticker{};
  bool starter_registered = false;
  bool guard_registered = false;
  bool ticker_registered = false;

 private:
  bool prepare(const Script& script, EventLoop* loop, Failure* failure);
  std::vector<std::string> argument_text_;
  std::vector<char*> arguments_;
  Script first_;
  bool register_in_loop_ = true;
  unsigned char out_buffer_[65536];
  unsigned char err_buffer_[65536];
};

// The path of the fixture program.
const char* fixture_path();

// Whether the machine can watch its child through a pidfd here; the suite is
// run a second time with pidfd_open failing as on kernels before 5.3.
bool pidfds_available();

// The state letter of /proc/PID/stat ('Z' for a zombie), or 0 if there is no
// such process.
char process_state(pid_t pid);

// Pids from the "grandchild PID" lines of the fixture's output.
std::vector<pid_t> grandchildren(const std::string& out);

// Open descriptors of the test process.
int descriptor_count();

// The start-failure report that the child writes for `error`, NUL included.
std::string start_failure_report(int error);

// Fixture command writing `bytes` to error output in one write.
std::string errhex(const std::string& bytes);

// The bytes that "outbytes:N" writes.
std::string fixture_bytes(size_t count);

}  // namespace process_test
