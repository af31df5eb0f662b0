// SPDX-License-Identifier: MIT
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include "eventloop/handle_internal.h"
#include "system/descriptor_internal.h"
#include "process/process_internal.h"

using namespace brisklet_internal;

namespace {

constexpr uint32_t immediate_read = IO_REQ_READ | IO_REQ_PARTIAL;
constexpr uint32_t deferred_read = IO_REQ_READ | IO_REQ_PARTIAL | IO_REQ_DEFER;
constexpr uint32_t both_ended = PM_STDOUT_ENDED | PM_STDERR_ENDED;
constexpr uint32_t both_reading = PM_STDOUT_READING | PM_STDERR_READING;

constexpr char report_marker[] = PROCESS_START_FAILURE_MARKER;
constexpr uint32_t report_marker_length = sizeof report_marker - 1;
constexpr uint32_t report_number_start = report_marker_length + 1;
// Marker, blank, one digit, newline and NUL: nothing shorter is a report.
constexpr uint32_t report_minimum_length = report_number_start + 3;

ProcessMachine* machine_of(IoHandle* handle) { return static_cast<ProcessMachine*>(handle->context); }

bool all_set(uint32_t state, uint32_t bits) { return (state & bits) == bits; }

void report_failure(ProcessMachine* machine, FailureKind kind, int error) {
  Failure failure = {kind, error};
  ProcessOutcome outcome = {nullptr, nullptr, nullptr, &failure};
  machine->on_termination(machine, outcome);
}

void report_start_error(ProcessMachine* machine, int32_t number) {
  ProcessOutcome outcome = {nullptr, nullptr, &number, nullptr};
  machine->on_termination(machine, outcome);
}

// Recognises a start-failure report in the first chunk of error output. The
// chunk comes from whatever the program wrote first, so every byte is checked
// and the scan never passes `size`. The number wraps in 32 bits, as a
// report's number never needs more. A chunk that ends before the number's
// terminator is ordinary output: a real report always brings its newline and
// NUL in the same write.
bool parse_start_failure_report(const unsigned char* chunk, uint32_t size, int32_t* number) {
  if (size < report_minimum_length) return false;
  if (memcmp(chunk, report_marker, report_marker_length) != 0) return false;
  uint32_t value = 0;
  for (uint32_t i = report_number_start; i < size; ++i) {
    unsigned char c = chunk[i];
    if (c == '\0' || c == '\n' || c == ' ') {
      *number = static_cast<int32_t>(value);
      return true;
    }
    if (c < '0' || c > '9') return false;
    value = value * 10u + static_cast<uint32_t>(c - '0');
  }
  return false;
}

uint32_t count_down(uint32_t unread, uint32_t read) { return read < unread ? unread - read : 0; }

// The two output streams are handled alike. The machine's public record
// keeps the fields of each under its own names, so an operation on a stream
// takes its index and finds them here.
enum OutputStream : uint32_t { OUTPUT_STDOUT = 0, OUTPUT_STDERR = 1 };

struct StreamBits {
  uint32_t reading;
  uint32_t ended;
  FailureKind request_failure;
};

constexpr StreamBits stream_bits[] = {
    {PM_STDOUT_READING, PM_STDOUT_ENDED, FAILURE_STDOUT_REQUEST},
    {PM_STDERR_READING, PM_STDERR_ENDED, FAILURE_STDERR_REQUEST},
};

struct StreamFields {
  IoHandle* handle;
  unsigned char* buffer;  // what the next read is armed with
  uint32_t size;
  uint32_t* unread;
  IoCompleteCallback on_data;
  IoFailureCallback on_failure;
};

StreamFields fields_of(ProcessMachine* machine, OutputStream stream) {
  if (stream == OUTPUT_STDOUT)
    return {&machine->stdout_handle, machine->stdout_buffer,  machine->stdout_size,
            &machine->stdout_unread, machine->on_stdout_data, machine->on_stdout_failure};
  return {&machine->stderr_handle, machine->stderr_buffer,  machine->stderr_size,
          &machine->stderr_unread, machine->on_stderr_data, machine->on_stderr_failure};
}

OutputStream stream_of(const ProcessMachine* machine, const IoHandle* handle) {
  return handle == &machine->stdout_handle ? OUTPUT_STDOUT : OUTPUT_STDERR;
}

void record_read(ProcessMachine* machine, OutputStream stream, const IoHandle* handle) {
  uint32_t* unread = fields_of(machine, stream).unread;
  *unread = count_down(*unread, handle->cursor);
  if ((handle->flags & IO_END) != 0) {
    machine->state |= stream_bits[stream].ended;
    *unread = 0;
  } else {
    machine->state &= ~stream_bits[stream].reading;
  }
}

// What a pipe holds now and the machine will read: nothing once the stream
// has ended. A stream its user holds back counts too: its lines come before
// the end once the user lets them.
uint32_t bytes_waiting(ProcessMachine* machine, OutputStream stream) {
  if ((machine->state & stream_bits[stream].ended) != 0) return 0;
  int count = 0;
  if (ioctl(fields_of(machine, stream).handle->fd, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<uint32_t>(count);
}

bool read_out(const ProcessMachine* machine) { return machine->stdout_unread == 0 && machine->stderr_unread == 0; }

void poll_timer_expired(IoHandle* timer, int);

// Whether the child has ended, without reaping it. False when the wait
// failed, with its error. Not repeated on EINTR, as no wait of the machine is.
bool child_ended(pid_t pid, siginfo_t* end, bool* ended, int* error) {
  *end = siginfo_t{};
  if (waitid(P_PID, static_cast<id_t>(pid), end, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
    *error = errno;
    return false;
  }
  *ended = end->si_pid != 0;
  return true;
}

// Reports the child's end if it has ended. The child stays a zombie until the
// stop: while it is unreaped, its pid and the id of the group it leads cannot
// pass to another process, so the stop's group kill, which comes later (after
// the user has logged the end, say), still reaches only what the child left
// in its group. True when an outcome was delivered; the machine may then
// already have been stopped or restarted by on_termination.
bool report_if_ended(ProcessMachine* machine) {
  siginfo_t end;
  bool ended = false;
  int error = 0;
  if (!child_ended(machine->pid, &end, &ended, &error)) {
    // Not ours to wait for any more (reaped behind the machine's back): its
    // number pins nothing, so the stop must not signal by it.
    machine->state &= ~(PM_RUNNING | PM_UNREAPED);
    report_failure(machine, FAILURE_RETURN_CODE_COLLECTION, error);
    return true;
  }
  if (!ended) return false;
  machine->state &= ~PM_RUNNING;
  report_child_end(machine, &end);
  return true;
}

void set_up_poll_timer(ProcessMachine* machine) {
  machine->poll_timer = io_handle_make(poll_timer_expired, nullptr, machine, -1, IO_PURE_TIMER, nullptr, 0,
                                       IoTime{0, 1000000}, IO_REQ_READ);
}

void start_polling(ProcessMachine* machine, EventLoop* loop) {
  // Already polling (a continue called once more after both pipes ended): a
  // second registration of the same timer would count it twice and keep the
  // loop running after the stop.
  if ((machine->state & PM_POLL_REGISTERED) != 0) return;
  set_up_poll_timer(machine);
  int error = 0;
  bool added = event_loop_add(loop, &machine->poll_timer, &error);
  // A pure timer has no descriptor for epoll to refuse: a failed add is a
  // failed first arming, and the timer is registered all the same, so the
  // bit lets the stop remove it.
  machine->state |= PM_POLL_REGISTERED;
  if (!added) machine->on_stdout_failure(&machine->stdout_handle, error);
}

// The pidfd has said the child ended and what the pipes held then has been
// read: every line the child wrote has been handed on, and the end follows,
// however long its helpers keep the pipes open.
void report_seen_exit(ProcessMachine* machine) {
  if (report_if_ended(machine)) return;
  // The kernel marks the child waitable before it wakes the pidfd's readers,
  // so this is not expected; should it happen, polling finds the end.
  start_polling(machine, machine->exit_handle.loop);
}

// Both pipes have ended while the child runs. The pipes close a moment
// before the child becomes waitable, so if the first look is too early the
// pidfd, or where the loop does not watch one the poll timer every
// millisecond, finds the end.
void detect_exit(ProcessMachine* machine) {
  if (report_if_ended(machine)) return;
  if ((machine->state & PM_EXIT_REGISTERED) != 0) return;
  start_polling(machine, machine->stdout_handle.loop);
}

void poll_timer_expired(IoHandle* timer, int) {
  ProcessMachine* machine = machine_of(timer);
  if ((machine->state & PM_RUNNING) == 0) return;
  if (report_if_ended(machine)) return;
  timer->request = IO_REQ_READ;
  int error = 0;
  if (!io_handle_request(timer, &error)) report_failure(machine, FAILURE_TERMINATION_POLL_REQUEST, error);
}

bool rearm(ProcessMachine* machine, OutputStream stream, uint32_t request, Failure* failure) {
  machine->state |= stream_bits[stream].reading;
  StreamFields fields = fields_of(machine, stream);
  fields.handle->request = request;
  fields.handle->buffer = fields.buffer;
  fields.handle->end = fields.size;
  int error = 0;
  if (io_handle_request(fields.handle, &error)) return true;
  return fail(failure, stream_bits[stream].request_failure, error);
}

// Shared by both continues; `last_request` is the request of the final
// re-arm, which may complete at once and then never returns here.
bool continue_machine(ProcessMachine* machine, uint32_t last_request, Failure* failure) {
  uint32_t state = machine->state;
  if (all_set(state, PM_REPORT_PENDING | both_ended)) {
    machine->state &= ~PM_REPORT_PENDING;
    machine->on_termination(machine, machine->outcome);
    return true;
  }
  if (all_set(state, PM_RUNNING | PM_EXIT_SEEN) && read_out(machine)) {
    report_seen_exit(machine);
    return true;
  }
  if (all_set(state, PM_RUNNING | both_ended)) {
    detect_exit(machine);
    return true;
  }
  switch (state & both_reading) {
    case both_reading:
      return true;
    case PM_STDERR_READING:
      if ((state & PM_STDOUT_HOLD) != 0) return true;
      return rearm(machine, OUTPUT_STDOUT, last_request, failure);
    case 0:
      if ((state & PM_STDOUT_HOLD) == 0 && !rearm(machine, OUTPUT_STDOUT, deferred_read, failure)) return false;
      break;
    default:
      break;
  }
  if ((state & PM_STDERR_HOLD) != 0) return true;
  return rearm(machine, OUTPUT_STDERR, last_request, failure);
}

}  // namespace

namespace {

// Calls on_termination with the child's exit status, or the signal that
// ended it.
void report_end(ProcessMachine* machine, bool by_signal, int32_t value) {
  ProcessOutcome outcome = {nullptr, nullptr, nullptr, nullptr};
  if (by_signal)
    outcome.signal = &value;
  else
    outcome.exit_code = &value;
  machine->on_termination(machine, outcome);
}

}  // namespace

void brisklet_internal::report_child_end(ProcessMachine* machine, const siginfo_t* end) {
  report_end(machine, end->si_code != CLD_EXITED, end->si_status);
}

void brisklet_internal::report_wait_status(ProcessMachine* machine, int status) {
  bool by_signal = WIFSIGNALED(status);
  report_end(machine, by_signal, by_signal ? WTERMSIG(status) : WEXITSTATUS(status));
}

void brisklet_internal::output_read_done(IoHandle* handle) {
  ProcessMachine* machine = machine_of(handle);
  OutputStream stream = stream_of(machine, handle);
  record_read(machine, stream, handle);
  fields_of(machine, stream).on_data(handle);
}

void brisklet_internal::output_read_failed(IoHandle* handle, int error) {
  ProcessMachine* machine = machine_of(handle);
  OutputStream stream = stream_of(machine, handle);
  machine->state |= stream_bits[stream].ended;
  StreamFields fields = fields_of(machine, stream);
  *fields.unread = 0;
  fields.on_failure(handle, error);
}

void brisklet_internal::first_stderr_read_done(IoHandle* handle) {
  ProcessMachine* machine = machine_of(handle);
  handle->on_complete = output_read_done;
  int32_t number = 0;
  if (!parse_start_failure_report(handle->buffer, handle->cursor, &number)) {
    output_read_done(handle);
    return;
  }
  // A real report is followed at once by the child's exit, but the chunk may
  // come from a program that only looks like one: it is killed, so that it
  // runs no further, and reaped if it has ended already; otherwise the stop
  // and process_machine_reap take it. A child already reaped (by a
  // terminate) is not touched, since its pid may belong to another process
  // by now.
  if ((machine->state & PM_UNREAPED) != 0) kill_and_try_reap(machine);
  machine->start_error = number;
  machine->outcome = ProcessOutcome{nullptr, nullptr, &machine->start_error, nullptr};
  handle->cursor = 0;
  machine->state &= ~PM_RUNNING;
  machine->state |= PM_REPORT_PENDING;
  record_read(machine, OUTPUT_STDERR, handle);
  machine->on_stderr_data(handle);
  // The data callback usually continues, which delivers the outcome when
  // both pipes have ended. If it did not, deliver it here, unless it stopped
  // the machine (no callback may follow a stop) or started it anew (which
  // cleared the pending bit).
  constexpr uint32_t deliverable = PM_REPORT_PENDING | both_ended | PM_STDERR_REGISTERED;
  if ((machine->state & (deliverable | PM_RUNNING)) != deliverable) return;
  machine->state &= ~PM_REPORT_PENDING;
  report_start_error(machine, machine->start_error);
}

void brisklet_internal::child_exit_seen(IoHandle* handle) {
  ProcessMachine* machine = machine_of(handle);
  // Reported already: a start-failure report or a terminate reaped it.
  if ((machine->state & PM_RUNNING) == 0) return;
  machine->state |= PM_EXIT_SEEN;
  // Only what the pipes hold now is waited for: helpers that keep writing
  // after the child's end must not hold its report back.
  machine->stdout_unread = bytes_waiting(machine, OUTPUT_STDOUT);
  machine->stderr_unread = bytes_waiting(machine, OUTPUT_STDERR);
  // Otherwise the reads under way take the rest, and the continue after the
  // last of them reports the end.
  if (read_out(machine)) report_seen_exit(machine);
}

// A wait for readiness fails only by its timer, and this one has none.
void brisklet_internal::exit_watch_failed(IoHandle* handle, int) {
  ProcessMachine* machine = machine_of(handle);
  if ((machine->state & PM_RUNNING) == 0) return;
  start_polling(machine, handle->loop);
}

bool process_machine_continue(ProcessMachine* machine, Failure* failure) {
  return continue_machine(machine, immediate_read, failure);
}

bool process_machine_continue_deferred(ProcessMachine* machine, Failure* failure) {
  return continue_machine(machine, deferred_read, failure);
}

bool process_machine_write_stdin(ProcessMachine* machine, unsigned char* buffer, uint32_t size, Failure* failure) {
  // Once the stdin handle is removed its descriptor is closed and its number
  // may already name another file.
  if ((machine->state & PM_STDIN_REGISTERED) == 0) return fail(failure, FAILURE_STDIN_REQUEST, EBADF);
  IoHandle* handle = &machine->stdin_handle;
  handle->request = IO_REQ_WRITE;
  handle->buffer = buffer;
  handle->end = size;
  int error = 0;
  if (io_handle_request(handle, &error)) return true;
  return fail(failure, FAILURE_STDIN_REQUEST, error);
}
