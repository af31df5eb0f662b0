// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

constexpr int64_t MS = 1'000'000;

// What on_interrupt does when a real SIGUSR1, blocked outside the wait and
// pending before the run, interrupts the first wait.
enum class InterruptAction { remove_all_and_go_on, fail, go_on_with_handles_left };

struct InterruptCase {
  const char* name;
  InterruptAction action;
  bool run_result;
  int run_error;
  std::string expected_order;  // i: on_interrupt, c: the reader completed
};

struct InterruptState {
  Pipe pipe;
  unsigned char buffer[1] = {};
  IoHandle reader{};
  const InterruptCase* current = nullptr;
  std::string order;
  int error_seen = 0;
  int deliveries_seen = 0;
};

bool on_interrupt(EventLoop* loop, int* error) {
  InterruptState& s = *state_of<InterruptState>(loop);
  s.order += 'i';
  s.error_seen = *error;
  s.deliveries_seen = BlockedSignal::deliveries;
  switch (s.current->action) {
    case InterruptAction::remove_all_and_go_on:
      io_handle_remove(&s.reader);
      return true;
    case InterruptAction::fail:
      *error = 777;
      return false;
    case InterruptAction::go_on_with_handles_left:
      s.pipe.put("x");
      return true;
  }
  return false;
}

TEST(Interrupt, ARealSignalLetThroughTheWaitReachesOnInterrupt) {
  const InterruptCase cases[] = {
      {"removing everything ends the run", InterruptAction::remove_all_and_go_on, true, 0, "i"},
      {"false ends the run with its error", InterruptAction::fail, false, 777, "i"},
      {"true with handles left goes on waiting", InterruptAction::go_on_with_handles_left, true, 0, "ic"},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedSignal signal(SIGUSR1);
    InterruptState state;
    state.current = &c;
    state.reader = pipe_handle(state.pipe.release_read(), IO_REQ_READ, state.buffer, 1);
    int reader_fd = state.reader.fd;
    state.reader.on_complete = [](IoHandle* handle) {
      state_of<InterruptState>(handle->loop)->order += 'c';
      io_handle_remove(handle);
    };
    signal.raise_pending();
    ASSERT_EQ(BlockedSignal::deliveries, 0) << "blocked outside the wait";
    IoHandle* handles[] = {&state.reader, nullptr};
    int error = 0;
    bool ran = event_loop_run(handles, nullptr, user_value(&state), &signal.wait_mask, on_interrupt, &error);
    EXPECT_EQ(ran, c.run_result);
    if (!c.run_result) {
      EXPECT_EQ(error, c.run_error);
    }
    EXPECT_EQ(state.order, c.expected_order);
    EXPECT_EQ(state.error_seen, EINTR);
    EXPECT_EQ(state.deliveries_seen, 1) << "the handler ran before on_interrupt";
    // A failed run leaves the handles registered as they were, descriptors open.
    EXPECT_EQ(fd_is_open(reader_fd), !c.run_result);
    if (!c.run_result) close(reader_fd);
  }
}

struct NoCallback {
  Pipe pipe;
  IoHandle reader{};
  IoHandle ender{};
  int deliveries_at_end = 0;
};

TEST(Interrupt, WithoutOnInterruptTheWaitGoesOn) {
  BlockedSignal signal(SIGUSR1);
  NoCallback state;
  unsigned char buffer[1];
  state.reader = pipe_handle(state.pipe.release_read(), IO_REQ_READ, buffer, 1);
  state.ender = pure_timer(20 * MS, IO_REQ_READ);
  state.ender.on_failure = [](IoHandle* ender, int) {
    NoCallback* no_callback = state_of<NoCallback>(ender->loop);
    no_callback->deliveries_at_end = BlockedSignal::deliveries;
    io_handle_remove(&no_callback->reader);
    io_handle_remove(ender);
  };
  signal.raise_pending();
  IoHandle* handles[] = {&state.reader, &state.ender, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&state), &signal.wait_mask, nullptr, &error)) << error;
  EXPECT_EQ(state.deliveries_at_end, 1);
}

// on_interrupt removes the timer whose deadline the interrupted wait was
// computed for. Waiting again for that time would then expire the next
// timer long before its deadline.
struct RemovedFirst {
  IoHandle near_timer{};
  IoHandle far_timer{};
  int64_t far_expired_at = 0;
  bool near_failed = false;
};

TEST(Interrupt, RemovingTheFirstTimerDoesNotExpireTheNextEarly) {
  BlockedSignal signal(SIGUSR1);
  RemovedFirst state;
  state.near_timer = pure_timer(30 * MS, IO_REQ_READ);
  state.near_timer.on_failure = [](IoHandle* handle, int) { state_of<RemovedFirst>(handle->loop)->near_failed = true; };
  state.far_timer = pure_timer(150 * MS, IO_REQ_READ);
  state.far_timer.on_failure = [](IoHandle* handle, int) {
    state_of<RemovedFirst>(handle->loop)->far_expired_at = monotonic_ns();
    io_handle_remove(handle);
  };
  signal.raise_pending();
  IoHandle* handles[] = {&state.near_timer, &state.far_timer, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(
      handles, nullptr, user_value(&state), &signal.wait_mask,
      [](EventLoop* loop, int*) {
        io_handle_remove(&state_of<RemovedFirst>(loop)->near_timer);
        return true;
      },
      &error))
      << error;
  EXPECT_FALSE(state.near_failed);
  EXPECT_GE(state.far_expired_at, as_ns(state.far_timer.deadline));
}

// on_interrupt re-arms the very timer the interrupted wait was computed for,
// with a longer timeout: the pointer at the front of the timer queue is the
// same, its deadline is later. Waiting again for the old time would expire it
// early.
struct Rearmed {
  IoHandle timer{};
  int interrupts = 0;
  int64_t expired_at = 0;
};

TEST(Interrupt, ReArmingTheFirstTimerDoesNotExpireItEarly) {
  BlockedSignal signal(SIGUSR1);
  Rearmed state;
  state.timer = pure_timer(200 * MS, IO_REQ_READ);
  state.timer.on_failure = [](IoHandle* handle, int) {
    state_of<Rearmed>(handle->loop)->expired_at = monotonic_ns();
    io_handle_remove(handle);
  };
  // Sent from a thread that inherits the blocked mask, so that it reaches the
  // loop while its wait blocks (or, on a slow machine, as soon as it waits).
  std::thread sender([] {
    struct timespec pause = {0, 80 * MS};
    nanosleep(&pause, nullptr);
    kill(getpid(), SIGUSR1);
  });
  IoHandle* handles[] = {&state.timer, nullptr};
  int error = 0;
  bool ran = event_loop_run(
      handles, nullptr, user_value(&state), &signal.wait_mask,
      [](EventLoop* loop, int* error) {
        Rearmed* rearmed = state_of<Rearmed>(loop);
        rearmed->interrupts += 1;
        rearmed->timer.timeout = IoTime{0, static_cast<int32_t>(600 * MS)};
        rearmed->timer.request = IO_REQ_READ;
        return io_handle_request(&rearmed->timer, error);
      },
      &error);
  sender.join();
  ASSERT_TRUE(ran) << error;
  EXPECT_EQ(state.interrupts, 1);
  EXPECT_GE(state.expired_at, as_ns(state.timer.deadline));
}

// A signal let through every millisecond, each one accepted by on_interrupt:
// a wait repeated with its full time again would never reach the timer's
// deadline.
struct EveryMillisecond {
  IoHandle timer{};
  int interrupts = 0;
  int64_t fired_at = 0;
};
constexpr int SIGNALS_GIVE_UP = 4'000;

// Stops the interval timer before BlockedSignal lets out what is pending.
struct IntervalSignal {
  explicit IntervalSignal(int64_t interval_ns) {
    itimerval every{};
    every.it_interval.tv_usec = interval_ns / 1000;
    every.it_value.tv_usec = interval_ns / 1000;
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  IntervalSignal(const IntervalSignal&) = delete;
  IntervalSignal& operator=(const IntervalSignal&) = delete;
  ~IntervalSignal() {
    itimerval stopped{};
    setitimer(ITIMER_REAL, &stopped, nullptr);
  }
};

TEST(Interrupt, FrequentSignalsDoNotPushTheTimerBack) {
  constexpr int64_t GENEROUS = 1'000 * MS;
  BlockedSignal signal(SIGALRM);
  EveryMillisecond state;
  state.timer = pure_timer(30 * MS, IO_REQ_READ);
  state.timer.on_failure = [](IoHandle* handle, int) {
    state_of<EveryMillisecond>(handle->loop)->fired_at = monotonic_ns();
    io_handle_remove(handle);
  };
  IoHandle* handles[] = {&state.timer, nullptr};
  IntervalSignal interval(MS);
  int error = 0;
  ASSERT_TRUE(event_loop_run(
      handles, nullptr, user_value(&state), &signal.wait_mask,
      [](EventLoop* loop, int*) {
        EveryMillisecond* every_millisecond = state_of<EveryMillisecond>(loop);
        every_millisecond->interrupts += 1;
        if (every_millisecond->interrupts == SIGNALS_GIVE_UP) {
          io_handle_remove(&every_millisecond->timer);
        }
        return true;
      },
      &error))
      << error;
  ASSERT_NE(state.fired_at, 0) << "no expiry in " << state.interrupts << " interrupts";
  EXPECT_GT(state.interrupts, 0) << "the signal came through";
  EXPECT_GE(state.fired_at, as_ns(state.timer.deadline));
  EXPECT_LE(state.fired_at, as_ns(state.timer.deadline) + GENEROUS)
      << (state.fired_at - as_ns(state.timer.deadline)) / MS << " ms late";
}

// A stream that never pauses: each completed one-byte read is refilled before
// the next request, which completes at once. The loop must still reach its
// wait, and a stop signal pending there must reach on_interrupt.
struct Busy {
  SocketPair pair;
  unsigned char byte = 0;
  IoHandle reader{};
  int completions = 0;
  int completions_at_interrupt = -1;
};
constexpr int BUSY_GIVE_UP = 100'000;

TEST(StopSignals, AStreamThatNeverPausesDoesNotStarveThem) {
  BlockedSignal signal(SIGUSR1);
  Busy state;
  char fill[1000];
  memset(fill, 'b', sizeof fill);
  ASSERT_EQ(write(state.pair.fds[1], fill, sizeof fill), ssize_t(sizeof fill));
  state.reader = pipe_handle(state.pair.release(0), IO_REQ_READ | IO_REQ_PARTIAL, &state.byte, 1);
  state.reader.on_complete = [](IoHandle* handle) {
    Busy& s = *state_of<Busy>(handle->loop);
    s.completions += 1;
    if (s.completions == BUSY_GIVE_UP) {
      io_handle_remove(handle);
      return;
    }
    ssize_t written = write(s.pair.fds[1], "b", 1);
    (void)written;
    handle->request = IO_REQ_READ | IO_REQ_PARTIAL;
    int error = 0;
    io_handle_request(handle, &error);
  };
  signal.raise_pending();
  IoHandle* handles[] = {&state.reader, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(
      handles, nullptr, user_value(&state), &signal.wait_mask,
      [](EventLoop* loop, int*) {
        Busy* busy = state_of<Busy>(loop);
        busy->completions_at_interrupt = busy->completions;
        io_handle_remove(&busy->reader);
        return true;
      },
      &error))
      << error;
  ASSERT_GE(state.completions_at_interrupt, 0) << "the signal starved for " << state.completions << " completions";
  EXPECT_LE(state.completions_at_interrupt, EVENT_LOOP_COMPLETIONS_PER_WAIT);
}

// The signal arrives while the loop works and is pending when the next wait
// returns with an event: on_interrupt comes before that event's callback, and
// a handle that it removes is never attempted.
struct PendingAtEvents {
  Pipe pipe;
  unsigned char buffer[1] = {};
  IoHandle reader{};
  IoHandle trigger{};
  bool remove_reader = false;
  std::string order;
  const BlockedSignal* signal = nullptr;
};

TEST(StopSignals, APendingSignalAfterAWaitWithEventsComesFirst) {
  for (bool remove_reader : {false, true}) {
    SCOPED_TRACE(remove_reader ? "on_interrupt removes the ready handle" : "the handle stays");
    BlockedSignal signal(SIGUSR1);
    PendingAtEvents state;
    state.signal = &signal;
    state.remove_reader = remove_reader;
    state.reader = pipe_handle(state.pipe.release_read(), IO_REQ_READ, state.buffer, 1);
    state.reader.on_complete = [](IoHandle* handle) {
      state_of<PendingAtEvents>(handle->loop)->order += 'c';
      io_handle_remove(handle);
    };
    state.reader.on_failure = [](IoHandle* handle, int) {
      state_of<PendingAtEvents>(handle->loop)->order += 'f';
      io_handle_remove(handle);
    };
    state.trigger = pure_timer(MS, IO_REQ_READ);
    state.trigger.on_failure = [](IoHandle* trigger, int) {
      PendingAtEvents* pending_at_events = state_of<PendingAtEvents>(trigger->loop);
      pending_at_events->pipe.put("x");
      pending_at_events->signal->raise_pending();
      io_handle_remove(trigger);
    };
    IoHandle* handles[] = {&state.reader, &state.trigger, nullptr};
    int error = 0;
    ASSERT_TRUE(event_loop_run(
        handles, nullptr, user_value(&state), &signal.wait_mask,
        [](EventLoop* loop, int*) {
          PendingAtEvents* pending_at_events = state_of<PendingAtEvents>(loop);
          pending_at_events->order += 'i';
          if (pending_at_events->remove_reader) io_handle_remove(&pending_at_events->reader);
          return true;
        },
        &error))
        << error;
    EXPECT_EQ(state.order, remove_reader ? "i" : "ic");
    EXPECT_EQ(BlockedSignal::deliveries, 1);
  }
}

}  // namespace
