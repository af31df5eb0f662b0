// SPDX-License-Identifier: MIT
#include "machine_harness.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testsupport/child_wait.h"

using namespace brisklet_internal;

// Runs child processes through a process machine inside an event loop and records what the
// callbacks report in one ChildRun per start. The run method starts the child before the loop or
// from a zero timer within it; each chunk of output is then recorded before a test hook decides
// how to go on. The termination callback stores the outcome, stops the machine and calls finish,
// which removes the harness's own timers so that the loop can end. A guard timer does the same for
// a run that hangs.
extern char** environ;

namespace process_test {
namespace {

// The run carries its harness in the loop's user value, so every callback
// finds it from the handle it is given.
Harness* harness_of(const IoHandle* handle) { return reinterpret_cast<Harness*>(handle->loop->user_value); }

// Every start registers the output handle, in the harness's own run.
Harness* harness_of(const ProcessMachine* machine) { return harness_of(&machine->stdout_handle); }

constexpr IoTime guard_timeout = {testsupport::child_wait_seconds, 0};
constexpr IoTime tick_interval = {0, 1000000};

// The cursor is the number of bytes in this delivery. They are copied here, before the machine
// continues and the buffer is filled again. A last chunk of 5 bytes with IO_END gives two events,
// the data with 5 and then the end with 0.
void record_data(IoHandle* handle, bool is_stdout) {
  ChildRun& run = harness_of(handle)->current();
  std::string& text = is_stdout ? run.out : run.err;
  text.append(reinterpret_cast<const char*>(handle->buffer), handle->cursor);
  if (handle->cursor > run.largest_chunk) run.largest_chunk = handle->cursor;
  run.events.push_back({is_stdout ? Event::out_data : Event::err_data, handle->cursor});
  if (handle->flags & IO_END) run.events.push_back({is_stdout ? Event::out_end : Event::err_end, 0});
}

void on_stdout_data(IoHandle* handle) {
  record_data(handle, true);
  harness_of(handle)->after_data(handle);
}

void on_stderr_data(IoHandle* handle) {
  record_data(handle, false);
  harness_of(handle)->after_data(handle);
}

// Both output streams share this callback, and the handle's address tells them apart. The error is
// only recorded, so a test can expect it, whereas a failed write to the child's input fails the
// test at once.
void on_read_failure(IoHandle* handle, int error) {
  Harness* harness = harness_of(handle);
  ChildRun& run = harness->current();
  bool is_stdout = handle == &harness->machine.stdout_handle;
  run.events.push_back({is_stdout ? Event::out_failure : Event::err_failure, 0});
  run.read_failures.push_back(error);
  process_machine_stop(&harness->machine);
  harness->finish();
}

void on_stdin_failure(IoHandle* handle, int error) {
  Harness* harness = harness_of(handle);
  ADD_FAILURE() << "write to the child's input failed: " << error;
  process_machine_stop(&harness->machine);
  harness->finish();
}

void on_stdin_done(IoHandle* handle) {
  Harness* harness = harness_of(handle);
  ChildRun& run = harness->current();
  run.stdin_completions += 1;
  run.stdin_cursor = handle->cursor;
  run.stdin_end = (handle->flags & IO_END) != 0;
  if (harness->on_stdin_done) harness->on_stdin_done(*harness, handle);
}

void on_termination(ProcessMachine* machine, ProcessOutcome outcome) {
  Harness* harness = harness_of(machine);
  EXPECT_EQ(machine, &harness->machine);
  harness->record_outcome(outcome);
  // A hook takes over the ending: it may start another child in the same loop, and it has to see
  // to the stop and to finish itself, or the guard ends the run.
  if (harness->on_end) {
    harness->on_end(*harness);
    return;
  }
  process_machine_stop(machine);
  harness->finish();
}

void on_starter(IoHandle* starter) { harness_of(starter)->started_from_loop(starter); }

void on_guard_expired(IoHandle* guard, int) {
  Harness* harness = harness_of(guard);
  harness->timed_out = true;
  // The guard can fire before any start, when there is no current run to ask for a pid.
  pid_t child = harness->runs.empty() ? -1 : harness->current().pid;
  ADD_FAILURE() << "the machine with child " << child << " did not finish within " << testsupport::child_wait_seconds
                << " s; stopped";
  process_machine_stop(&harness->machine);
  harness->finish();
}

void on_tick(IoHandle* ticker, int) { harness_of(ticker)->tick(ticker); }

// A zero timeout completes on its first attempt and so reaches on_complete, as the starter needs.
// A longer one expires through on_failure, which is why the guard and the ticker set only that
// callback.
void set_timer(IoHandle* handle, IoTime timeout, IoCompleteCallback on_complete, IoFailureCallback on_failure) {
  *handle = IoHandle{};
  handle->fd = -1;
  handle->flags = IO_PURE_TIMER;
  handle->timeout = timeout;
  handle->on_complete = on_complete;
  handle->on_failure = on_failure;
  handle->request = IO_REQ_READ;
}

// Gives 0 when the descriptor is not open, so a stream without a pipe is recorded as 0.
ino_t inode_of(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return 0;
  return status.st_ino;
}

}  // namespace

Harness::Harness() { machine.pid = -1; }

Harness::~Harness() = default;

bool Harness::prepare(const Script& script, EventLoop* loop, Failure* failure) {
  argument_text_.clear();
  arguments_.clear();
  std::string executable = script.executable.empty() ? fixture_path() : script.executable;
  argument_text_.push_back(executable);
  for (const std::string& command : script.commands) argument_text_.push_back(command);
  // The pointers are taken only once all texts are in place. Growing the vector moves its strings,
  // and short ones keep their characters inside the object, so earlier pointers would dangle.
  for (std::string& text : argument_text_) arguments_.push_back(text.data());
  arguments_.push_back(nullptr);
  if (script.stdout_size > sizeof out_buffer_ || script.stderr_size > sizeof err_buffer_) {
    ADD_FAILURE() << "buffer sizes beyond the harness's buffers";
    // This return leaves failure unfilled, so the caller's message shows its zero values.
    return false;
  }
  ProcessStartInfo info{
      .loop = loop,
      .executable = argument_text_[0].c_str(),
      .arguments = arguments_.data(),
      .environment = environ,
      .working_directory = script.working_directory,
      .user_value = 0,
      .on_stdin_done = process_test::on_stdin_done,
      .on_stdout_data = on_stdout_data,
      .on_stderr_data = on_stderr_data,
      .on_stdin_failure = on_stdin_failure,
      .on_stdout_failure = on_read_failure,
      .on_stderr_failure = on_read_failure,
      .on_termination = on_termination,
      .stdout_buffer = out_buffer_,
      .stderr_buffer = err_buffer_,
      .stdout_size = script.stdout_size,
      .stderr_size = script.stderr_size,
      .signal_mask = nullptr,
  };
  // The record is added before the start, so a failed start leaves an entry too, with nothing
  // filled in by the lines below.
  runs.emplace_back();
  if (!process_machine_start(&machine, &info, failure)) return false;
  ChildRun& run = current();
  run.pid = machine.pid;
  run.pipe_inodes[0] = inode_of(machine.stdin_handle.fd);
  run.pipe_inodes[1] = inode_of(machine.stdout_handle.fd);
  run.pipe_inodes[2] = inode_of(machine.stderr_handle.fd);
  return true;
}

// Reports no test failure for a failed start; the caller has to check the result.
bool Harness::start(const Script& script, EventLoop* loop, Failure* failure) { return prepare(script, loop, failure); }

// Returns whether the loop ended without an error, which says nothing about how the child fared.
// With register_in_loop the start waits for the starter, because the loop is known only from a
// handle running in it.
bool Harness::run(const Script& first, bool register_in_loop) {
  first_ = first;
  set_timer(&starter, IoTime{0, 0}, on_starter, nullptr);
  set_timer(&guard, guard_timeout, nullptr, on_guard_expired);
  // The name is qualified because the member on_tick hides the function.
  set_timer(&ticker, tick_interval, nullptr, process_test::on_tick);
  std::vector<IoHandle*> handles;
  if (!register_in_loop) {
    Failure failure{};
    if (!prepare(first_, nullptr, &failure)) {
      ADD_FAILURE() << "start failed: " << failure_kind_text(failure.kind) << " " << failure.system_error;
      return false;
    }
    // PM_EXIT_WATCHED is masked out, so the check holds whether or not it is set.
    EXPECT_EQ(machine.state & ~PM_EXIT_WATCHED, PM_RUNNING | PM_UNREAPED);
    IoHandle* given[PROCESS_MACHINE_RUN_HANDLES];
    process_machine_run_handles(&machine, given);
    for (IoHandle** handle = given; *handle != nullptr; ++handle) {
      if (*handle != &machine.stderr_handle || hand_over_stderr) handles.push_back(*handle);
    }
    // The machine's state has to match what the loop was given, and stderr was left out of the
    // handles above.
    if (!hand_over_stderr) machine.state &= ~PM_STDERR_REGISTERED;
  }
  // The starter runs in both modes, so after_start is called from inside the loop even when the
  // child is already running.
  handles.push_back(&starter);
  handles.push_back(&guard);
  starter_registered = guard_registered = true;
  if (on_tick) {
    handles.push_back(&ticker);
    ticker_registered = true;
  }
  handles.push_back(nullptr);
  register_in_loop_ = register_in_loop;
  int error = 0;
  bool ended = event_loop_run(handles.data(), nullptr, reinterpret_cast<uintptr_t>(this), nullptr, nullptr, &error);
  if (!ended) {
    run_error = true;
    ADD_FAILURE() << "event_loop_run failed: " << error;
  }
  return ended;
}

void Harness::started_from_loop(IoHandle* starter_handle) {
  // The flag is cleared along with the removal, so that finish does not remove the starter a
  // second time.
  io_handle_remove(starter_handle);
  starter_registered = false;
  if (register_in_loop_) {
    Failure failure{};
    if (!prepare(first_, starter_handle->loop, &failure)) {
      ADD_FAILURE() << "start failed: " << failure_kind_text(failure.kind) << " " << failure.system_error;
      finish();
      return;
    }
  }
  Action action = after_start ? after_start(*this) : Action::proceed;
  if (action == Action::write_stdin) write_now();
}

void Harness::after_data(IoHandle* handle) {
  Action action = on_data ? on_data(*this, handle) : Action::proceed;
  // The hook has dealt with the machine itself, perhaps by stopping it, so it is not touched
  // again.
  if (action == Action::done) return;
  Failure failure{};
  if (action == Action::write_stdin) {
    // A failure here is recorded but does not end the run, and the write is still requested. In
    // the plain case below, a failed continue stops the machine.
    if (!process_machine_continue_deferred(&machine, &failure)) continue_failures.push_back(failure);
    write_now();
    return;
  }
  if (process_machine_continue(&machine, &failure)) return;
  continue_failures.push_back(failure);
  process_machine_stop(&machine);
  finish();
}

void Harness::write_now() {
  Failure failure{};
  if (process_machine_write_stdin(&machine, write_data.data(), static_cast<uint32_t>(write_data.size()), &failure)) {
    return;
  }
  ADD_FAILURE() << "write request failed: " << failure_kind_text(failure.kind) << " " << failure.system_error;
}

void Harness::record_outcome(const ProcessOutcome& outcome) {
  ChildRun& run = current();
  // Each comparison counts as 0 or 1, so the sum is the number of fields set.
  int present = (outcome.exit_code != nullptr) + (outcome.signal != nullptr) + (outcome.start_error != nullptr) +
                (outcome.failure != nullptr);
  EXPECT_EQ(present, 1) << "exactly one field of an outcome is set";
  Outcome copy{};
  if (outcome.exit_code != nullptr) {
    copy = {OutcomeKind::exit_code, *outcome.exit_code, {}};
  } else if (outcome.signal != nullptr) {
    copy = {OutcomeKind::signal, *outcome.signal, {}};
  } else if (outcome.start_error != nullptr) {
    copy = {OutcomeKind::start_error, *outcome.start_error, {}};
  } else if (outcome.failure != nullptr) {
    copy = {OutcomeKind::failure, 0, *outcome.failure};
  }
  // An outcome is stored even if no field was set, so the number of outcomes equals the number of
  // termination calls.
  run.outcomes.push_back(copy);
  run.events.push_back({Event::end, 0});
}

void Harness::tick(IoHandle* ticker_handle) {
  // Ticks before the first start skip the hook, which would find no current run. A hook that
  // returns true ends the ticking.
  if (!runs.empty() && on_tick(*this)) {
    io_handle_remove(ticker_handle);
    ticker_registered = false;
    return;
  }
  // An expired timer does not repeat by itself; it needs a new request for each tick.
  ticker_handle->request = IO_REQ_READ;
  int error = 0;
  if (!io_handle_request(ticker_handle, &error)) ADD_FAILURE() << "ticker could not be re-armed: " << error;
}

// Calling this again does nothing, since the flags are cleared after the removal. It does not stop
// the machine.
void Harness::finish() {
  if (starter_registered) io_handle_remove(&starter);
  if (guard_registered) io_handle_remove(&guard);
  if (ticker_registered) io_handle_remove(&ticker);
  starter_registered = guard_registered = ticker_registered = false;
}

const char* fixture_path() { return PROCESS_FIXTURE; }

// Asks for the process's own pid, which surely exists, so an error is taken to mean that the
// system does not offer pidfds.
bool pidfds_available() {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (fd < 0) return false;
  close(fd);
  return true;
}

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one counts. In "7 (a) b) Z 1" it is at index 7, and the state Z follows at 9. The result
  // is 0 if the process has no entry any more.
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

std::vector<pid_t> grandchildren(const std::string& out) {
  std::vector<pid_t> pids;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The prefix is 11 characters long, so "grandchild 123" yields 123. Other lines are skipped,
    // but a prefix without a number makes stoi throw.
    if (line.rfind("grandchild ", 0) == 0) pids.push_back(static_cast<pid_t>(std::stoi(line.substr(11))));
  }
  return pids;
}

int descriptor_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips the entries "." and "..".
    if (entry->d_name[0] != '.') count += 1;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

std::string start_failure_report(int error) {
  std::string report = PROCESS_START_FAILURE_MARKER " " + std::to_string(error) + "\n";
  // The zero byte is part of the report and is appended singly, because a string literal would be
  // cut off at it.
  report.push_back('\0');
  return report;
}

std::string errhex(const std::string& bytes) {
  std::string command = "errhex:";
  char pair[3];
  // The unsigned type matters where char is signed: byte 0x80 would widen to ffffff80, and the
  // 3-byte buffer would keep only "ff".
  for (unsigned char byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    command += pair;
  }
  return command;
}

std::string fixture_bytes(size_t count) {
  std::string bytes(count, '\0');
  // The alphabet restarts every 65536 bytes: index 65535 gives 'p', since 65535 % 26 is 15, and
  // index 65536 gives 'a' again instead of 'q'.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>('a' + (i % 65536) % 26);
  return bytes;
}

}  // namespace process_test
