// SPDX-License-Identifier: MIT
#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <algorithm>
#include <vector>

#include "support.h"

namespace {

// Drives whole runs of the event loop and checks what its callbacks saw. A test builds handles
// over pipes, socket pairs and timers, passes them in null-terminated lists to event_loop_run, and
// makes its main assertions once that call returns. Callbacks run inside the call and find the
// test's state through the handle's context or the loop's user value. Every registered handle has
// to be removed by some callback, or the run goes on waiting. Timers with a positive delay act in
// on_failure, those with zero delay in on_complete. State, buffers and handles are locals of the
// test and must outlive the run.
constexpr int64_t MS = 1'000'000;

// Relies on POSIX handing out the lowest unused number for a new descriptor. If standard error is
// closed, dup fails and open supplies the number under the same rule. The probe is closed again,
// so two calls return the same number unless a descriptor at or below it was opened or closed in
// between.
int lowest_free_descriptor() {
  int fd = dup(STDERR_FILENO);
  if (fd == -1) fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

// Lists handles in the order their callbacks ran. The pointers serve for comparison with the
// expected addresses only, so a removed handle may stay in the list.
struct Record {
  std::vector<const IoHandle*> completed;
  std::vector<const IoHandle*> failed;
};

// A handle that records how its request ended has its test's record as
// context: the loop's user value is the test's own in some runs.
Record* record_of(const IoHandle* handle) { return static_cast<Record*>(handle->context); }

// Records before removing, and the removal is what lets the run finish: with no handle left there
// is nothing to wait for.
void complete_and_remove(IoHandle* handle) {
  record_of(handle)->completed.push_back(handle);
  io_handle_remove(handle);
}

// Drops the error number; a test that cares about the value installs its own callback.
void fail_and_remove(IoHandle* handle, int) {
  record_of(handle)->failed.push_back(handle);
  io_handle_remove(handle);
}

// Covers both forms of emptiness, null lists and lists that start with their terminator. A
// descriptor leaked by either run would occupy the number probed before, so the second probe would
// differ, say 4 instead of 3.
TEST(Run, WithNothingRegisteredReturnsAtOnceAndLeavesNoDescriptor) {
  int before = lowest_free_descriptor();
  int error = -1;
  EXPECT_TRUE(event_loop_run(nullptr, nullptr, 0, nullptr, nullptr, &error));
  IoHandle* none[] = {nullptr};
  Listener* no_listeners[] = {nullptr};
  EXPECT_TRUE(event_loop_run(none, no_listeners, 0, nullptr, nullptr, &error));
  EXPECT_EQ(lowest_free_descriptor(), before);
}

// The three seen fields are copied out by the check timer while the idle handle is still
// registered, because after the run only its removed state would be left to inspect.
struct Idle {
  Pipe pipe;
  unsigned char buffer[4] = {};
  IoHandle handle{};
  IoHandle poke{};
  IoHandle check{};
  uint32_t request_seen = 0;
  uint32_t queue_flags_seen = 0;
  uintptr_t user_value_seen = 0;
};

// Gives the idle handle two reasons to act, a 2 ms timeout and data that arrives after 2 ms, and
// then looks at it at 40 ms. Both callbacks are installed so that a wrong attempt or a wrong
// timeout would show up in the record.
TEST(Run, AHandleWithoutRequestIsRegisteredButNeverQueuedOrTimed) {
  Record record;
  Idle state;
  state.handle = pipe_handle(state.pipe.release_read(), 0, state.buffer, 4);
  state.handle.context = &record;
  state.handle.timeout = IoTime{0, int32_t(2 * MS)};
  state.handle.on_complete = complete_and_remove;
  state.handle.on_failure = fail_and_remove;
  state.poke = pure_timer(2 * MS, IO_REQ_READ);
  state.poke.context = &state;
  state.poke.on_failure = [](IoHandle* poke, int) {
    static_cast<Idle*>(poke->context)->pipe.put("data");
    io_handle_remove(poke);
  };
  // The distance from 2 ms to 40 ms leaves the loop time to deal with the data and the timeout
  // before the handle is inspected.
  state.check = pure_timer(40 * MS, IO_REQ_READ);
  state.check.context = &state;
  state.check.on_failure = [](IoHandle* check, int) {
    Idle* idle = static_cast<Idle*>(check->context);
    idle->request_seen = idle->handle.request;
    idle->queue_flags_seen = idle->handle.flags & (IO_READY_QUEUED | IO_TIMER_QUEUED);
    idle->user_value_seen = check->loop->user_value;
    // The idle handle has no request that could end and so no callback of its own; this timer has
    // to remove it or the run would not return.
    io_handle_remove(&idle->handle);
    io_handle_remove(check);
  };
  IoHandle* handles[] = {&state.handle, &state.poke, &state.check, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0xC0FFEE, nullptr, nullptr, &error)) << error;
  EXPECT_EQ(state.request_seen, IO_REQ_DEFER);
  EXPECT_EQ(state.queue_flags_seen, 0u);
  EXPECT_EQ(state.user_value_seen, 0xC0FFEEu);
  EXPECT_TRUE(record.completed.empty());
  EXPECT_TRUE(record.failed.empty());
}

// All three pipes hold their four bytes before the run starts, so each first attempt can complete
// and the order of completions is the order of attempts.
TEST(Run, FirstAttemptsGoInRegistrationOrder) {
  Record record;
  Pipe pipes[3];
  unsigned char buffers[3][4];
  IoHandle handles[3];
  for (int i = 0; i < 3; i += 1) {
    pipes[i].put("abcd");
    handles[i] = pipe_handle(pipes[i].release_read(), IO_REQ_READ, buffers[i], 4);
    handles[i].context = &record;
    handles[i].on_complete = complete_and_remove;
  }
  IoHandle* list[] = {&handles[0], &handles[1], &handles[2], nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(list, nullptr, 0, nullptr, nullptr, &error)) << error;
  EXPECT_EQ(record.completed, (std::vector<const IoHandle*>{&handles[0], &handles[1], &handles[2]}));
}

// A completion that starts a request which completes at once: the code after
// the request never runs, and thousands of them in a row run at the same
// stack depth instead of nesting. The request returns only when it yields
// its turn to the loop's wait, queued, once per completion budget.
struct Chain {
  Pipe pipe;
  IoHandle handle{};
  int completions = 0;
  int returned_from_request = 0;
  int yielded = 0;
  uintptr_t lowest_frame = UINTPTR_MAX;
  uintptr_t highest_frame = 0;
};
// Three full budgets make the chain pass the yield point more than once, and they bring the bound
// on yields in the test below to 3.
constexpr int CHAIN_LENGTH = 3 * EVENT_LOOP_COMPLETIONS_PER_WAIT;

// Must not be inlined: the frame address has to be that of this function's own frame, or the
// spread between lowest and highest would not measure the nesting of callbacks.
__attribute__((noinline)) void chain_step(IoHandle* handle) {
  Chain* chain = static_cast<Chain*>(handle->context);
  uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  chain->lowest_frame = std::min(chain->lowest_frame, frame);
  chain->highest_frame = std::max(chain->highest_frame, frame);
  chain->completions += 1;
  // Ends the chain before another request is made. The removal also leaves the loop without
  // handles, so the run returns.
  if (chain->completions == CHAIN_LENGTH) {
    io_handle_remove(handle);
    return;
  }
  // The request code has to be set again for each round, since it is already cleared when a
  // completion callback runs.
  handle->request = IO_REQ_WAITED;
  int error = 0;
  io_handle_request(handle, &error);
  // Reached only when the request returned. The queued flag tells the permitted return, a yield to
  // the loop's wait, from one that should not happen, and the test expects zero of the latter.
  if (handle->flags & IO_READY_QUEUED) {
    chain->yielded += 1;
  } else {
    chain->returned_from_request += 1;
  }
}

// Nothing is ever written to the pipe, so the completions come from the request code alone and not
// from data. The starter's increment after its request is part of the check too: that line is also
// expected not to run.
TEST(Run, ImmediateCompletionsRunAtConstantStackDepth) {
  Chain state;
  state.handle = pipe_handle(state.pipe.release_read(), IO_REQ_WAITED, nullptr, 0);
  state.handle.context = &state;
  state.handle.on_complete = chain_step;
  // Through the run, code 8 alone is not started: the first request comes
  // from a starter.
  IoHandle starter = pure_timer(0, IO_REQ_READ);
  starter.context = &state;
  starter.on_complete = [](IoHandle* self) {
    Chain* chain = static_cast<Chain*>(self->context);
    // The starter is removed before the request because code after the request is not reached. Its
    // loop pointer is still read afterwards, so removal has to leave that field in place.
    io_handle_remove(self);
    int error = 0;
    event_loop_add(self->loop, &chain->handle, &error);
    io_handle_request(&chain->handle, &error);
    chain->returned_from_request += 1;
  };
  IoHandle* handles[] = {&starter, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) << error;
  EXPECT_EQ(state.completions, CHAIN_LENGTH);
  EXPECT_EQ(state.returned_from_request, 0);
  EXPECT_LE(state.yielded, CHAIN_LENGTH / EVENT_LOOP_COMPLETIONS_PER_WAIT);
  // Compares the extremes over the whole chain, including the rounds started from the loop's queue
  // after a yield, so the limit also covers the difference between those two ways into the
  // callback.
  uintptr_t spread = state.highest_frame - state.lowest_frame;
  std::printf("stack spread over %d chained completions: %zu bytes\n", CHAIN_LENGTH, size_t(spread));
  // Nesting would cost at least one frame per completion: tens of kilobytes.
  EXPECT_LT(spread, 2048u);
}

// Keeps failed apart from failed_before_return: the first says that the callback ran at all, the
// second that it had already run when event_loop_add came back.
struct ImmediateFailure {
  Pipe pipe;
  unsigned char buffer[4] = {};
  IoHandle handle{};
  bool failed = false;
  bool failed_before_return = false;
  bool request_result = false;
  int error_seen = 0;
};

// Reading from the write end of a pipe fails with EBADF on the first attempt, without waiting for
// any event. Adding a handle whose request is already set starts that request, so the failure
// arises inside event_loop_add.
TEST(Run, AnImmediateFailureIsReportedBeforeTheRequestReturns) {
  ImmediateFailure state;
  state.handle = pipe_handle(state.pipe.release_write(), IO_REQ_READ, state.buffer, 4);
  state.handle.context = &state;
  state.handle.on_failure = [](IoHandle* handle, int error) {
    ImmediateFailure* immediate_failure = static_cast<ImmediateFailure*>(handle->context);
    immediate_failure->failed = true;
    immediate_failure->error_seen = error;
    io_handle_remove(handle);
  };
  IoHandle starter = pure_timer(0, IO_REQ_READ);
  starter.context = &state;
  starter.on_complete = [](IoHandle* self) {
    ImmediateFailure* immediate_failure = static_cast<ImmediateFailure*>(self->context);
    io_handle_remove(self);
    int error = 0;
    immediate_failure->request_result = event_loop_add(self->loop, &immediate_failure->handle, &error);
    // Has to follow the add directly. Looking at failed only after the run could not tell a
    // failure reported during the call from one reported later by the loop.
    immediate_failure->failed_before_return = immediate_failure->failed;
  };
  IoHandle* handles[] = {&starter, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) << error;
  EXPECT_TRUE(state.failed_before_return);
  EXPECT_TRUE(state.request_result) << "a request whose failure was reported is not a machinery failure";
  EXPECT_EQ(state.error_seen, EBADF);
}

// Removal from inside callbacks: the handle itself, or a neighbour that is
// already queued and must then never be attempted.
struct RemovalCase {
  const char* name;
  bool fails;              // the first handle's request fails instead of completing
  bool removes_neighbour;  // its callback also removes the second handle
};

// Reached through the loop's user value, because each handle's context already points to the
// record.
struct RemovalState {
  Pipe pipes[2];
  unsigned char buffers[2][4];
  IoHandle handles[2];
  const RemovalCase* current;
};

// Serves success and failure alike, so the completed list here means that a request ended in
// either way. The second handle only removes itself; the first may take the second with it, before
// the second has been attempted.
void remove_in_callback(IoHandle* handle) {
  RemovalState* removal_state = state_of<RemovalState>(handle->loop);
  record_of(handle)->completed.push_back(handle);
  if (handle == &removal_state->handles[1]) {
    io_handle_remove(handle);
    return;
  }
  if (removal_state->current->removes_neighbour) io_handle_remove(&removal_state->handles[1]);
  io_handle_remove(handle);
}

TEST(Run, RemovalFromInsideCallbacks) {
  const RemovalCase cases[] = {
      {"complete, remove itself", false, false},
      {"fail, remove itself", true, false},
      {"complete, remove a queued neighbour", false, true},
      {"fail, remove a queued neighbour", true, true},
  };
  // Each case gets fresh pipes, handles and record, so nothing queued or closed in one case
  // reaches the next.
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    RemovalState state;
    state.current = &c;
    int fds[2];
    for (int i = 0; i < 2; i += 1) {
      state.pipes[i].put("abcd");
      state.handles[i] = pipe_handle(state.pipes[i].release_read(), IO_REQ_READ, state.buffers[i], 4);
      state.handles[i].context = &record;
      state.handles[i].on_complete = remove_in_callback;
      state.handles[i].on_failure = [](IoHandle* handle, int) { remove_in_callback(handle); };
      // The numbers are kept apart from the handles so that the test can ask after the run whether
      // those descriptors were closed.
      fds[i] = state.handles[i].fd;
    }
    if (c.fails) {
      // Reading from the write end fails with EBADF; the read end goes unused.
      state.handles[0].fd = state.pipes[0].release_write();
      // The read end was released from its pipe and the handle now holds the write end instead, so
      // no other owner is left to close it. The entry then switches to the descriptor that removal
      // is expected to close.
      close(fds[0]);
      fds[0] = state.handles[0].fd;
    }
    // The first one registered is attempted first: register the actor first.
    IoHandle* ordered[] = {&state.handles[0], &state.handles[1], nullptr};
    int error = 0;
    ASSERT_TRUE(event_loop_run(ordered, nullptr, user_value(&state), nullptr, nullptr, &error)) << error;
    // With the neighbour removed the list is the first handle alone; otherwise both appear in
    // registration order. A neighbour attempted after its removal would add a second entry and
    // break the comparison.
    std::vector<const IoHandle*> expected{&state.handles[0]};
    if (!c.removes_neighbour) expected.push_back(&state.handles[1]);
    EXPECT_EQ(record.completed, expected);
    // Removing a handle also closes its descriptor. This holds for the neighbour as well, even
    // when it was removed from another handle's callback without an attempt of its own.
    EXPECT_FALSE(fd_is_open(fds[0]));
    EXPECT_FALSE(fd_is_open(fds[1]));
  }
}

struct Batch {
  Pipe pipes[2];
  unsigned char buffers[2][1];
  IoHandle handles[2];
  IoHandle writer{};
};

// The second pipe is written first, so the kernel reports its event first:
// neither the order of registration nor the reverse of the batch.
TEST(Run, EventsOfOneBatchAreAttemptedInTheKernelsOrder) {
  Record record;
  Batch state;
  for (int i = 0; i < 2; i += 1) {
    state.handles[i] = pipe_handle(state.pipes[i].release_read(), IO_REQ_READ, state.buffers[i], 1);
    state.handles[i].context = &record;
    state.handles[i].on_complete = complete_and_remove;
  }
  state.writer = pure_timer(MS, IO_REQ_READ);
  state.writer.context = &state;
  state.writer.on_failure = [](IoHandle* writer, int) {
    Batch* batch = static_cast<Batch*>(writer->context);
    // Both writes happen within one callback, before the loop can wait again, so that one wait can
    // collect both events. Splitting them over two timers would test arrival time and not the
    // order within a batch.
    batch->pipes[1].put("b");
    batch->pipes[0].put("a");
    io_handle_remove(writer);
  };
  IoHandle* handles[] = {&state.handles[0], &state.handles[1], &state.writer, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) << error;
  EXPECT_EQ(record.completed, (std::vector<const IoHandle*>{&state.handles[1], &state.handles[0]}));
}

// The slow read asks for 10 bytes and can get only 5, so it cannot complete on its first transfer;
// the quick read gets all 3 of its bytes at once.
TEST(Run, ARequestThatMadeProgressGoesBehindTheQueuedOnes) {
  Record record;
  Pipe slow;
  Pipe quick;
  slow.put("12345");
  // Closing the write end lets the slow read finish. With 5 of 10 bytes and an open writer it
  // would wait for the rest and the run would not return.
  close_if_open(slow.write_fd);
  quick.put("abc");
  unsigned char slow_buffer[10];
  unsigned char quick_buffer[3];
  IoHandle slow_handle = pipe_handle(slow.release_read(), IO_REQ_READ, slow_buffer, 10);
  IoHandle quick_handle = pipe_handle(quick.release_read(), IO_REQ_READ, quick_buffer, 3);
  slow_handle.context = &record;
  quick_handle.context = &record;
  slow_handle.on_complete = complete_and_remove;
  quick_handle.on_complete = complete_and_remove;
  IoHandle* handles[] = {&quick_handle, &slow_handle, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) << error;
  EXPECT_EQ(record.completed, (std::vector<const IoHandle*>{&quick_handle, &slow_handle}));
  // A read cut short by the end of the stream counts as a completion: the cursor gives the bytes
  // received, 5, and IO_END tells it from a full buffer.
  EXPECT_EQ(slow_handle.cursor, 5u);
  EXPECT_TRUE(slow_handle.flags & IO_END);
}

TEST(Run, WritesAndReadsThroughAPipeInOneLoop) {
  Record record;
  Pipe pipe;
  // Larger than the usual 65,536-byte capacity of a Linux pipe, so the writer has to stop and
  // resume while the reader drains it within the same loop.
  std::vector<unsigned char> sent(300'000);
  // i * 7 alone repeats every 256 bytes, so a block lost or doubled at such a distance would go
  // unnoticed. The slow second term breaks the period: index 0 gives 0, while index 256 gives 1792
  // + 1, which is 1 in a byte.
  for (size_t i = 0; i < sent.size(); i += 1) sent[i] = static_cast<unsigned char>(i * 7 + i / 251);
  std::vector<unsigned char> received(sent.size());
  IoHandle writer = pipe_handle(pipe.release_write(), IO_REQ_WRITE, sent.data(), uint32_t(sent.size()));
  IoHandle reader = pipe_handle(pipe.release_read(), IO_REQ_READ, received.data(), uint32_t(received.size()));
  writer.context = &record;
  reader.context = &record;
  writer.on_complete = complete_and_remove;
  reader.on_complete = complete_and_remove;
  // The reader comes first and finds an empty pipe, so it must be woken by an event. The order in
  // which the two finish is left open; only their number is checked.
  IoHandle* handles[] = {&reader, &writer, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) << error;
  ASSERT_EQ(record.completed.size(), 2u);
  EXPECT_EQ(writer.cursor, sent.size());
  EXPECT_EQ(reader.cursor, received.size());
  // The reader stops when its buffer is full, before it could see that the writer has closed, so a
  // full transfer carries no end mark.
  EXPECT_FALSE(reader.flags & IO_END);
  EXPECT_TRUE(sent == received);
}

// Both values start at 99, which neither expected result equals, so a callback that never ran
// fails the test. The cursor field holds what the callback's own read returned, not the handle's
// cursor.
struct Waiter {
  Pipe pipe;
  IoHandle handle{};
  IoHandle poke{};
  uint32_t request_in_callback = 99;
  uint32_t cursor_in_callback = 99;
};

// The byte arrives at 20 ms although the handle's timeout is 1 ms. Reading exactly one byte in the
// callback therefore shows that the timeout did not end the wait early and that the loop left the
// data in the pipe.
TEST(Run, TheWaitCodeCompletesAfterTheNextEventWithoutTransferring) {
  Waiter state;
  state.handle = pipe_handle(state.pipe.release_read(), IO_REQ_WAIT | IO_REQ_PARTIAL, nullptr, 0);
  state.handle.timeout = IoTime{0, int32_t(MS)};
  state.handle.context = &state;
  state.handle.on_complete = [](IoHandle* handle) {
    Waiter* waiter = static_cast<Waiter*>(handle->context);
    waiter->request_in_callback = handle->request;
    char byte = 0;
    waiter->cursor_in_callback = uint32_t(read(handle->fd, &byte, 1));
    io_handle_remove(handle);
  };
  state.poke = pure_timer(20 * MS, IO_REQ_READ);
  state.poke.context = &state;
  state.poke.on_failure = [](IoHandle* poke, int) {
    static_cast<Waiter*>(poke->context)->pipe.put("!");
    io_handle_remove(poke);
  };
  IoHandle* handles[] = {&state.handle, &state.poke, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) << error;
  EXPECT_EQ(state.request_in_callback, 0u);
  EXPECT_EQ(state.cursor_in_callback, 1u) << "the byte was still there for the callback to read";
}

// A hang-up reported with the event is recorded even on a handle without a
// request, and lets a short read end the stream at its first attempt.
struct HangUp {
  Pipe pipes[2];
  unsigned char buffer[10] = {};
  IoHandle reader{};
  IoHandle idle{};
  IoHandle closer{};
  IoHandle check{};
  uint32_t reader_flags = 0;
  uint32_t idle_flags = 0;
  int reader_cursor = 0;
};

// The idle handle may share the reader's buffer because it has no request and transfers nothing.
TEST(Run, AHangUpIsRecordedFromTheEvent) {
  HangUp state;
  state.reader = pipe_handle(state.pipes[0].release_read(), IO_REQ_READ, state.buffer, 10);
  state.reader.context = &state;
  state.reader.on_complete = [](IoHandle* handle) {
    HangUp* hang_up = static_cast<HangUp*>(handle->context);
    hang_up->reader_flags = handle->flags;
    hang_up->reader_cursor = int(handle->cursor);
    io_handle_remove(handle);
  };
  state.idle = pipe_handle(state.pipes[1].release_read(), 0, state.buffer, 10);
  state.closer = pure_timer(MS, IO_REQ_READ);
  state.closer.context = &state;
  state.closer.on_failure = [](IoHandle* closer, int) {
    HangUp* hang_up = static_cast<HangUp*>(closer->context);
    // Data and close come within the same callback, so the reader's next event can report both.
    // Its read then gets 5 of the 10 bytes and can end there.
    hang_up->pipes[0].put("12345");
    close_if_open(hang_up->pipes[0].write_fd);
    close_if_open(hang_up->pipes[1].write_fd);
    io_handle_remove(closer);
  };
  state.check = pure_timer(30 * MS, IO_REQ_READ);
  state.check.context = &state;
  state.check.on_failure = [](IoHandle* check, int) {
    HangUp* hang_up = static_cast<HangUp*>(check->context);
    // The flags are copied before the removal, so the test sees what the event left on the handle
    // and not what removal might change.
    hang_up->idle_flags = hang_up->idle.flags;
    io_handle_remove(&hang_up->idle);
    io_handle_remove(check);
  };
  IoHandle* handles[] = {&state.reader, &state.idle, &state.closer, &state.check, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) << error;
  EXPECT_TRUE(state.reader_flags & IO_HANGUP);
  EXPECT_TRUE(state.reader_flags & IO_END);
  EXPECT_EQ(state.reader_cursor, 5);
  // The mask compares four flags at once. The hang-up must be set, and the other three clear: the
  // idle handle was neither queued nor timed, and without a read attempt no end of stream was
  // found.
  EXPECT_EQ(state.idle_flags & (IO_HANGUP | IO_READY_QUEUED | IO_TIMER_QUEUED | IO_END), IO_HANGUP);
}

// Registration failures at start-up: what was registered before is removed
// (descriptors closed); the failing record keeps its descriptor.
TEST(Run, StartUpRollsBackWhenARegistrationFails) {
  struct Case {
    const char* name;
    bool listener_fails;
  } cases[] = {{"third handle", false}, {"second listener", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/eventloop_run_XXXXXX";
    int regular = mkstemp(path);
    ASSERT_GE(regular, 0);
    // Removing the name at once leaves the file reachable through the descriptor alone, so it
    // disappears with the final close even if an assertion fails on the way.
    unlink(path);
    Pipe pipes[2];
    unsigned char buffer[4];
    IoHandle first = pipe_handle(pipes[0].release_read(), IO_REQ_READ, buffer, 4);
    IoHandle second = pipe_handle(pipes[1].release_read(), 0, buffer, 4);
    // For the listener case the third handle has to register without trouble, so a timer takes the
    // place of the regular file.
    IoHandle third = c.listener_fails ? pure_timer(MS, IO_REQ_READ) : pipe_handle(regular, IO_REQ_READ, buffer, 4);
    SocketPair socket;
    Listener good{};
    good.fd = socket.release(0);
    Listener bad{};
    bad.fd = regular;
    IoHandle* handles[] = {&first, &second, &third, nullptr};
    Listener* listeners[] = {&good, &bad, nullptr};
    int error = 0;
    EXPECT_FALSE(event_loop_run(handles, c.listener_fails ? listeners : nullptr, 0, nullptr, nullptr, &error));
    EXPECT_EQ(error, EPERM);
    EXPECT_FALSE(fd_is_open(first.fd));
    EXPECT_FALSE(fd_is_open(second.fd));
    EXPECT_TRUE(fd_is_open(regular));
    // The good listener belongs to the loop only if it was passed in. In the handle case no
    // listener list is given, so the test still owns that descriptor and closes it itself.
    if (c.listener_fails) {
      EXPECT_FALSE(fd_is_open(good.fd));
    } else {
      close(good.fd);
    }
    close(regular);
  }
}

// Fifty streams that are always ready: each completed one-byte read refills
// its own socket and re-arms, deferred or at once. However a handle re-arms,
// it goes behind the others, so every stream is served once before any is
// served twice.
constexpr int FAIR_STREAMS = 50;
// 50 streams times 40 passes makes 2000 completions. With strict turns each stream is served 40
// times.
constexpr int FAIR_PASSES = 40;

struct FairStream {
  SocketPair pair;
  unsigned char byte = 0;
  IoHandle reader{};
  int served = 0;
};

// Shared by all streams through the loop's user value, while each handle's context leads to its
// own stream.
struct Fairness {
  FairStream streams[FAIR_STREAMS];
  uint32_t rearm_request = 0;
  int completions = 0;
};

// Refills the socket before re-arming, so the stream is ready again at once and competes with the
// other 49. The count is checked first: at the last completion all readers are removed, this one
// included, and nothing more may be requested.
void fair_stream_read(IoHandle* handle) {
  Fairness& s = *state_of<Fairness>(handle->loop);
  FairStream* stream = static_cast<FairStream*>(handle->context);
  stream->served += 1;
  s.completions += 1;
  if (s.completions == FAIR_STREAMS * FAIR_PASSES) {
    for (FairStream& each : s.streams) io_handle_remove(&each.reader);
    return;
  }
  // The result is not checked here. If the write failed, the stream would fall behind and the
  // spread of served counts would show it.
  ssize_t written = write(stream->pair.fds[1], "b", 1);
  (void)written;
  handle->request = s.rearm_request;
  int error = 0;
  io_handle_request(handle, &error);
}

TEST(Run, StreamsThatReArmTakeTurns) {
  struct Case {
    const char* name;
    uint32_t rearm_request;
  } cases[] = {
      {"deferred", IO_REQ_READ | IO_REQ_PARTIAL | IO_REQ_DEFER},
      {"at once", IO_REQ_READ | IO_REQ_PARTIAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fairness state;
    state.rearm_request = c.rearm_request;
    // One entry more than there are streams, for the null that ends the list.
    IoHandle* handles[FAIR_STREAMS + 1];
    for (int i = 0; i < FAIR_STREAMS; i += 1) {
      FairStream& stream = state.streams[i];
      ASSERT_EQ(write(stream.pair.fds[1], "b", 1), 1);
      stream.reader = pipe_handle(stream.pair.release(0), IO_REQ_READ | IO_REQ_PARTIAL, &stream.byte, 1);
      stream.reader.context = &stream;
      stream.reader.on_complete = fair_stream_read;
      handles[i] = &stream.reader;
    }
    handles[FAIR_STREAMS] = nullptr;
    int error = 0;
    ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&state), nullptr, nullptr, &error)) << error;
    std::vector<int> served;
    for (const FairStream& stream : state.streams) served.push_back(stream.served);
    auto [fewest, most] = std::minmax_element(served.begin(), served.end());
    EXPECT_GT(*fewest, 0) << "a stream was never served";
    // A difference of 1 allows for a run that stops in the middle of a pass. A stream that
    // re-armed ahead of the others would widen the gap at once: served twice while another waits
    // gives 2 - 0.
    EXPECT_LE(*most - *fewest, 1) << "served " << *fewest << " to " << *most << " times";
  }
}

// With a chain budget, a request that follows that many immediate
// completions polls for readiness and yields to the work that is waiting.
// The waiting handle's event is still in the kernel: only that poll can see it.
struct Budget {
  Pipe pipes[2];
  IoHandle chained{};
  IoHandle waiting{};
  std::vector<char> order;
};

// Records the interleaving as letters, c for a chained completion and w for the waiting handle, so
// that one string comparison checks the exact position of the yield.
TEST(Run, TheChainBudgetMakesARequestYieldToWaitingWork) {
  Budget state;
  state.chained = pipe_handle(state.pipes[0].release_read(), 0, nullptr, 0);
  state.waiting = pipe_handle(state.pipes[1].release_read(), 0, nullptr, 0);
  IoHandle starter = pure_timer(0, IO_REQ_READ);
  starter.on_complete = [](IoHandle* self) {
    Budget* budget = state_of<Budget>(self->loop);
    // Set from a callback because the loop is reached through a handle, inside the run.
    self->loop->chain_budget = 5;
    io_handle_remove(self);
    int error = 0;
    event_loop_add(self->loop, &budget->waiting, &error);
    budget->waiting.request = IO_REQ_WAIT;
    io_handle_request(&budget->waiting, &error);
    // Written after the wait request is armed and before the loop polls again, so the event is
    // pending but not yet collected when the chain starts.
    budget->pipes[1].put("x");
    event_loop_add(self->loop, &budget->chained, &error);
    // Deferred, so the starter returns and the first chained completion comes from the ready
    // phase. That completion is the one that precedes the five immediate ones.
    budget->chained.request = IO_REQ_WAITED | IO_REQ_DEFER;
    io_handle_request(&budget->chained, &error);
  };
  state.chained.on_complete = [](IoHandle* handle) {
    Budget* budget = state_of<Budget>(handle->loop);
    budget->order.push_back('c');
    // Counts both letters, so the chain ends after 19 of its own completions and one of the
    // waiting handle: 6 + 1 + 13.
    if (budget->order.size() == 20) {
      io_handle_remove(handle);
      return;
    }
    handle->request = IO_REQ_WAITED;
    int error = 0;
    io_handle_request(handle, &error);
  };
  state.waiting.on_complete = [](IoHandle* handle) {
    state_of<Budget>(handle->loop)->order.push_back('w');
    io_handle_remove(handle);
  };
  IoHandle* handles[] = {&starter, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&state), nullptr, nullptr, &error)) << error;
  // One completion from the ready phase, five through the jump, then the
  // sixth request yields and the waiting handle goes first.
  EXPECT_EQ(std::string(state.order.begin(), state.order.end()), "ccccccwccccccccccccc");
}

// A wait request made once the completion budget is spent must still make
// its first attempt at once: were it queued behind the loop's wait instead,
// that wait would take the event it is waiting for.
struct PastBudget {
  Pipe chain_pipe;
  Pipe wait_pipe;
  IoHandle chained{};
  IoHandle waiter{};
  IoHandle sentinel{};
  bool waiter_completed = false;
};

// Spends the loop's completion budget with a chain of immediate completions, and only then arms
// the wait. The waiter is added beforehand without a request, so the callback has nothing left to
// do but start it.
TEST(Run, AWaitRequestPastTheCompletionBudgetSeesTheNextEvent) {
  PastBudget state;
  state.chained = pipe_handle(state.chain_pipe.release_read(), 0, nullptr, 0);
  state.waiter = pipe_handle(state.wait_pipe.release_read(), 0, nullptr, 0);
  state.chained.on_complete = [](IoHandle* handle) {
    PastBudget& s = *state_of<PastBudget>(handle->loop);
    if (handle->loop->completion_count < EVENT_LOOP_COMPLETIONS_PER_WAIT) {
      handle->request = IO_REQ_WAITED;
      int error = 0;
      io_handle_request(handle, &error);
      return;
    }
    io_handle_remove(handle);
    s.waiter.request = IO_REQ_WAIT;
    int error = 0;
    io_handle_request(&s.waiter, &error);
    // The byte must follow the request. Written earlier, it would already be there at the first
    // attempt, and the test would not show that a later event reaches the waiter.
    s.wait_pipe.put("!");
  };
  state.waiter.on_complete = [](IoHandle* handle) {
    PastBudget* past_budget = state_of<PastBudget>(handle->loop);
    past_budget->waiter_completed = true;
    io_handle_remove(handle);
    // Removing the sentinel here ends the run as soon as the waiter succeeds, without sitting out
    // the 500 ms.
    io_handle_remove(&past_budget->sentinel);
  };
  // Turns a missed event into a failed expectation: after 500 ms it removes the waiter and itself,
  // so the run returns with waiter_completed still false.
  state.sentinel = pure_timer(500 * MS, IO_REQ_READ);
  state.sentinel.on_failure = [](IoHandle* sentinel, int) {
    io_handle_remove(&state_of<PastBudget>(sentinel->loop)->waiter);
    io_handle_remove(sentinel);
  };
  IoHandle starter = pure_timer(0, IO_REQ_READ);
  starter.on_complete = [](IoHandle* self) {
    PastBudget* past_budget = state_of<PastBudget>(self->loop);
    io_handle_remove(self);
    int error = 0;
    event_loop_add(self->loop, &past_budget->waiter, &error);
    event_loop_add(self->loop, &past_budget->chained, &error);
    past_budget->chained.request = IO_REQ_WAITED;
    io_handle_request(&past_budget->chained, &error);
  };
  IoHandle* handles[] = {&starter, &state.sentinel, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&state), nullptr, nullptr, &error)) << error;
  EXPECT_TRUE(state.waiter_completed);
}

// A removed handle whose open file lives on in a duplicate must not hear
// from epoll again: its record may be reused or gone.
struct Duplicate {
  Pipe pipe;
  int duplicate = -1;
  unsigned char buffer[4] = {};
  IoHandle removed{};
  IoHandle poke{};
  IoHandle check{};
  int callbacks_after_removal = 0;
  uint32_t flags_at_removal = 0;
  uint32_t flags_at_check = 0;
};

// An epoll registration belongs to the open file and survives the closing of one descriptor while
// a duplicate exists. Removal therefore has to deregister explicitly; closing alone would leave
// events pointing to the removed handle.
TEST(Run, RemovalDeregistersADescriptorThatHasADuplicate) {
  Duplicate state;
  state.duplicate = dup(state.pipe.read_fd);
  state.removed = pipe_handle(state.pipe.release_read(), IO_REQ_READ, state.buffer, 4);
  state.removed.context = &state;
  state.removed.on_complete = [](IoHandle* removed) {
    static_cast<Duplicate*>(removed->context)->callbacks_after_removal += 1;
  };
  state.removed.on_failure = [](IoHandle* removed, int) {
    static_cast<Duplicate*>(removed->context)->callbacks_after_removal += 1;
  };
  state.poke = pure_timer(MS, IO_REQ_READ);
  state.poke.context = &state;
  state.poke.on_failure = [](IoHandle* poke, int) {
    Duplicate* duplicate = static_cast<Duplicate*>(poke->context);
    // Taken just before the removal, so the later comparison also requires that removal itself
    // leaves the flags as they were.
    duplicate->flags_at_removal = duplicate->removed.flags;
    io_handle_remove(&duplicate->removed);
    // Data and a hang-up give a leftover registration two things to report. Any such event would
    // change the flags or run one of the two counting callbacks.
    duplicate->pipe.put("data");
    close_if_open(duplicate->pipe.write_fd);
    io_handle_remove(poke);
  };
  // Keeps the loop waiting for some 29 ms after the removal, which gives a stray event the chance
  // to be delivered before the flags are compared.
  state.check = pure_timer(30 * MS, IO_REQ_READ);
  state.check.context = &state;
  state.check.on_failure = [](IoHandle* check, int) {
    Duplicate* duplicate = static_cast<Duplicate*>(check->context);
    duplicate->flags_at_check = duplicate->removed.flags;
    io_handle_remove(check);
  };
  IoHandle* handles[] = {&state.removed, &state.poke, &state.check, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) << error;
  EXPECT_EQ(state.callbacks_after_removal, 0);
  EXPECT_EQ(state.flags_at_check, state.flags_at_removal) << "no event touched the removed record";
  close(state.duplicate);
}

}  // namespace

// The other end going away ends a waiting transfer of either direction, also
// when the event reports the descriptor neither readable nor writable: an
// empty pipe whose writer has closed reports only a hang-up, a full pipe whose
// reader has closed only an error.
struct OtherEndGone {
  Pipe pipe;
  std::vector<unsigned char> bytes;
  IoHandle transfer{};
  IoHandle closer{};
  IoHandle give_up{};
  bool reads = false;
  bool completed = false;
  int failure = -1;
};

// Removes the two handles that may still be registered when the transfer ends or the time runs
// out. The closer is not among them because it removes itself when it fires.
void end_other_end_gone(IoHandle* handle) {
  OtherEndGone* s = state_of<OtherEndGone>(handle->loop);
  io_handle_remove(&s->transfer);
  io_handle_remove(&s->give_up);
}

TEST(Run, TheOtherEndGoingAwayEndsAWaitingTransfer) {
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The
  // object has to live for both cases.
  IgnoredSigpipe sigpipe;
  struct Case {
    const char* name;
    bool reads;
    uint32_t bytes;
  } cases[] = {
      {"a read whose writer closes an empty pipe", true, 4},
      {"a write whose reader leaves the pipe full", false, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherEndGone state;
    state.reads = c.reads;
    state.bytes.assign(c.bytes, 'x');
    // The handle takes over one end; the other stays with the pipe, where the closer finds it and
    // closes it after 1 ms.
    int fd = c.reads ? state.pipe.release_read() : state.pipe.release_write();
    state.transfer = pipe_handle(fd, c.reads ? IO_REQ_READ : IO_REQ_WRITE, state.bytes.data(), c.bytes);
    state.transfer.on_complete = [](IoHandle* handle) {
      state_of<OtherEndGone>(handle->loop)->completed = true;
      end_other_end_gone(handle);
    };
    state.transfer.on_failure = [](IoHandle* handle, int error) {
      state_of<OtherEndGone>(handle->loop)->failure = error;
      end_other_end_gone(handle);
    };
    state.closer = pure_timer(MS, IO_REQ_READ);
    state.closer.on_failure = [](IoHandle* closer, int) {
      OtherEndGone* s = state_of<OtherEndGone>(closer->loop);
      close_if_open(s->reads ? s->pipe.write_fd : s->pipe.read_fd);
      io_handle_remove(closer);
    };
    // Ends a transfer that no event wakes, which would otherwise wait for good.
    state.give_up = pure_timer(10'000 * MS, IO_REQ_READ);
    state.give_up.on_failure = [](IoHandle* handle, int) { end_other_end_gone(handle); };
    IoHandle* handles[] = {&state.transfer, &state.closer, &state.give_up, nullptr};
    int error = 0;
    ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&state), nullptr, nullptr, &error)) << error;
    // The other end going away counts as a completion with IO_END and not as a failure, for the
    // write as well as for the read, so the error field must keep its initial -1.
    EXPECT_EQ(state.failure, -1);
    EXPECT_TRUE(state.completed) << "no event woke the waiting transfer";
    EXPECT_TRUE(state.transfer.flags & IO_END);
    if (c.reads) {
      // Nothing was ever written, so the read ends with no bytes. The write, by contrast, must
      // stop strictly between nothing and the full length, which proves that it was waiting on a
      // full pipe when the reader closed.
      EXPECT_EQ(state.transfer.cursor, 0u);
    } else {
      EXPECT_GT(state.transfer.cursor, 0u) << "the pipe was filled first";
      EXPECT_LT(state.transfer.cursor, c.bytes);
    }
  }
}
