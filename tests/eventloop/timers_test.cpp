// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "eventloop/loop_queues_internal.h"
#include "support.h"

using namespace brisklet_internal;

namespace {

// Checks how the event loop arms, orders, waits for and expires its timers. The first tests call
// the arming, queue and waiting-time functions on a loop record that is not running, so they can
// inspect deadlines and links directly. The later ones run a loop over pure timers, pipes and
// socket pairs: callbacks note what happened in structs on the test's stack, reached through the
// loop's user value or a handle's context, and the expectations follow once the run returns. A run
// lasts while handles are registered, so the callbacks must remove them for a test to end.
constexpr int64_t MS = 1'000'000;
constexpr int64_t SECOND = 1'000'000'000;

// A loop record that is not running: enough for arming and the waiting time,
// which only link handles and read the clock.
struct IdleLoop {
  EventLoop loop{};
  // The returned handle points back at this record's loop, so the IdleLoop must outlive it. Once
  // armed, the handle must also stay where it is, because the timer queue links handles by
  // address.
  IoHandle handle(int64_t timeout_ns, uint32_t request = IO_REQ_READ) {
    IoHandle made = pure_timer(timeout_ns, request);
    made.loop = &loop;
    return made;
  }
};

TEST(TimerArming, DeadlineIsNowPlusTimeoutWithCarry) {
  // The first value carries into the seconds at nearly any clock reading: 10.5 s plus 0.999999999
  // s must give 11 s and 499'999'999 ns. The last one carries only when the clock stands at the
  // final nanosecond of a second.
  const int64_t timeouts[] = {999'999'999, SECOND + 500'000'000, 2 * SECOND, 1};
  for (int64_t timeout : timeouts) {
    SCOPED_TRACE(timeout);
    IdleLoop idle;
    IoHandle handle = idle.handle(timeout);
    int error = 0;
    int64_t before = monotonic_ns();
    ASSERT_TRUE(io_handle_arm_timer(&handle, &error));
    int64_t after = monotonic_ns();
    EXPECT_GE(handle.deadline.nanoseconds, 0);
    EXPECT_LT(handle.deadline.nanoseconds, SECOND);
    // The arming reads the clock itself, somewhere between the two readings here, so the deadline
    // can only be bracketed, not compared for equality.
    EXPECT_GE(as_ns(handle.deadline), before + timeout);
    EXPECT_LE(as_ns(handle.deadline), after + timeout);
    EXPECT_TRUE(handle.flags & IO_TIMER_QUEUED);
    EXPECT_EQ(idle.loop.timer_first, &handle);
  }
}

TEST(TimerArming, HugeTimeoutsStayInTheFuture) {
  IdleLoop idle;
  IoHandle handle = idle.handle(0);
  // Adding any clock reading of a second or more would overflow the 32-bit seconds. The deadline
  // must stop at the largest time an IoTime can hold instead of wrapping into the past, where it
  // would expire at once.
  handle.timeout = IoTime{INT32_MAX, 999'999'999};
  int error = 0;
  ASSERT_TRUE(io_handle_arm_timer(&handle, &error));
  EXPECT_EQ(handle.deadline.seconds, INT32_MAX);
  EXPECT_EQ(handle.deadline.nanoseconds, 999'999'999);
}

// Arming reports success even when it queues nothing, so the outcome is read from the queued flag
// and the head of the queue, which must agree. A wait code does arm when it is passed in directly
// like this; CodesThatNeverTimeOut covers what becomes of it in a running loop.
TEST(TimerArming, RequestsThatArmNothing) {
  struct Case {
    const char* name;
    int64_t timeout;
    uint32_t request;
    bool queued;
  } cases[] = {
      {"no request", 5 * MS, 0, false},
      {"waited code", 5 * MS, IO_REQ_WAITED, false},
      {"waited code with options", 5 * MS, IO_REQ_WAITED | IO_REQ_PARTIAL | IO_REQ_DEFER, false},
      {"no timeout", 0, IO_REQ_READ, false},
      {"read", 5 * MS, IO_REQ_READ, true},
      {"write", 5 * MS, IO_REQ_WRITE, true},
      {"wait code before its first attempt", 5 * MS, IO_REQ_WAIT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleLoop idle;
    IoHandle handle = idle.handle(c.timeout, c.request);
    int error = 0;
    ASSERT_TRUE(io_handle_arm_timer(&handle, &error));
    EXPECT_EQ((handle.flags & IO_TIMER_QUEUED) != 0, c.queued);
    EXPECT_EQ(idle.loop.timer_first == &handle, c.queued);
  }
}

TEST(TimerArming, ArmingAnArmedHandleKeepsItsDeadline) {
  IdleLoop idle;
  IoHandle handle = idle.handle(50 * MS);
  int error = 0;
  ASSERT_TRUE(io_handle_arm_timer(&handle, &error));
  IoTime first = handle.deadline;
  // The deadline less its 50 ms timeout is the clock reading the first arming used. Spinning until
  // 2 ms past it ensures that a deadline computed afresh would differ, so the equality below
  // cannot hold by chance.
  while (monotonic_ns() < as_ns(first) - 50 * MS + 2 * MS) {}
  ASSERT_TRUE(io_handle_arm_timer(&handle, &error));
  EXPECT_EQ(as_ns(handle.deadline), as_ns(first));
}

// Walks the queue from both ends, since an unlink that mends just one direction would go unnoticed
// in a single walk. A mismatch is reported without stopping the test, and the forward order is
// returned either way.
std::vector<IoHandle*> queue_order(const EventLoop& loop) {
  std::vector<IoHandle*> order;
  for (IoHandle* handle = loop.timer_first; handle != nullptr; handle = handle->timer_later) order.push_back(handle);
  std::vector<IoHandle*> backwards;
  for (IoHandle* handle = loop.timer_last; handle != nullptr; handle = handle->timer_earlier) {
    backwards.insert(backwards.begin(), handle);
  }
  EXPECT_EQ(order, backwards) << "both directions of the queue agree";
  return order;
}

// Arming in the order a to f has to insert at the front, in the middle and at the end. The three
// saturated deadlines are equal, so a, b and d must keep their arming order behind f (1 ms), c (1
// s) and e (2 s).
TEST(TimerQueue, OrderedByDeadlineAndEqualDeadlinesByArming) {
  IdleLoop idle;
  constexpr int64_t FOREVER = int64_t{INT32_MAX} * SECOND;  // saturates: equal deadlines
  IoHandle a = idle.handle(FOREVER);
  IoHandle b = idle.handle(FOREVER);
  IoHandle c = idle.handle(SECOND);
  IoHandle d = idle.handle(FOREVER);
  IoHandle e = idle.handle(2 * SECOND);
  IoHandle f = idle.handle(MS);
  int error = 0;
  for (IoHandle* handle : {&a, &b, &c, &d, &e, &f}) ASSERT_TRUE(io_handle_arm_timer(handle, &error));
  EXPECT_EQ(queue_order(idle.loop), (std::vector<IoHandle*>{&f, &c, &e, &a, &b, &d}));

  // With the order f, c, e, a, b, d, these calls take out an inner handle, then the first, then
  // the last, so both end pointers of the loop have to move as well as the links between
  // neighbours.
  timer_unlink(&idle.loop, &c);
  timer_unlink(&idle.loop, &f);
  timer_unlink(&idle.loop, &d);
  EXPECT_EQ(queue_order(idle.loop), (std::vector<IoHandle*>{&e, &a, &b}));
  EXPECT_FALSE(c.flags & IO_TIMER_QUEUED);
}

// Rounding up keeps a wait from ending before its deadline: 5.5 ms must become 6 ms, not 5. Thirty
// days are 2'592'000'000 ms, more than an int32_t holds, so that wait is cut to INT32_MAX and ends
// before the deadline. The lower limits leave room for a delay between the test's clock reading
// and the function's own.
TEST(TimerWaitingTime, RoundsUpClampsAndReportsTheClockReading) {
  struct Case {
    const char* name;
    int64_t deadline_from_now;  // 0 with no_timer: nothing armed
    bool no_timer;
    int32_t lowest;
    int32_t highest;
    bool reaches_deadline;  // a wait that runs out has passed the deadline
  } cases[] = {
      {"nothing armed", 0, true, -1, -1, false},
      {"passed by seconds", -3 * SECOND - 400 * MS, false, 0, 0, true},
      {"half a millisecond", MS / 2, false, 0, 1, true},
      {"fraction above whole milliseconds", 5 * MS + MS / 2, false, 0, 6, true},
      {"with a borrowed second", SECOND + 200 * MS, false, 1000, 1200, true},
      {"beyond the 32-bit millisecond range", int64_t{30} * 24 * 3600 * SECOND, false, INT32_MAX, INT32_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleLoop idle;
    IoHandle handle = idle.handle(MS);
    int64_t before = monotonic_ns();
    int64_t deadline = before + c.deadline_from_now;
    handle.deadline = IoTime{int32_t(deadline / SECOND), int32_t(deadline % SECOND)};
    // The handle is put at the head by hand because arming it would replace the deadline just
    // chosen. One handle without neighbours is a complete queue for this purpose.
    if (!c.no_timer) idle.loop.timer_first = &handle;
    // No case expects -2, so a function that returned true without storing a waiting time would
    // fail the range checks.
    int32_t milliseconds = -2;
    IoTime now{0, 0};
    int error = 0;
    ASSERT_TRUE(timers_waiting_time(&idle.loop, &now, &milliseconds, &error));
    int64_t after = monotonic_ns();
    EXPECT_GE(milliseconds, c.lowest);
    EXPECT_LE(milliseconds, c.highest);
    if (!c.no_timer) {
      EXPECT_GE(as_ns(now), before);
      EXPECT_LE(as_ns(now), after);
    }
    // What the expiry after a wait that ran out counts as passed: the
    // deadline exactly when the wait reaches it, and never more than the
    // wait lasted.
    IoTime passed = timers_passed_after_wait(now, milliseconds, true);
    // For the 5.5 ms case, a reading taken 0.01 ms after `before` leaves 5.49 ms, which rounds up
    // to 6, and the time counted as passed is 6.01 ms, beyond the deadline. With nothing armed the
    // deadline equals `before`, and the result must lie earlier than that.
    EXPECT_EQ(as_ns(passed) >= deadline, c.reaches_deadline);
    if (milliseconds > 0) {
      EXPECT_EQ(as_ns(passed), as_ns(now) + milliseconds * MS);
    }
    // A wait ended by events may have been cut short at any moment, so none of its planned length
    // may be counted.
    EXPECT_EQ(as_ns(timers_passed_after_wait(now, milliseconds, false)), as_ns(now)) << "events ended the wait";
  }
}

// --- Timers in a running loop ---------------------------------------------

struct Recorder {
  std::vector<const IoHandle*> failures;
  std::vector<const IoHandle*> completions;
  std::vector<int> errors;
  std::vector<int64_t> times;
};

// A run that records hands its recorder over as the loop's user value.
Recorder* recorder_of(const IoHandle* handle) { return reinterpret_cast<Recorder*>(handle->loop->user_value); }

// Just records: it neither removes the handle nor starts it again. A callback that should let the
// run end has to call io_handle_remove itself.
void record_failure(IoHandle* handle, int error) {
  Recorder* recorder = recorder_of(handle);
  recorder->failures.push_back(handle);
  recorder->errors.push_back(error);
  recorder->times.push_back(monotonic_ns());
}

void record_completion(IoHandle* handle) {
  Recorder* recorder = recorder_of(handle);
  recorder->completions.push_back(handle);
  recorder->times.push_back(monotonic_ns());
}

struct TwoDue {
  IoHandle starter, a, b;
  bool b_expired_when_a_failed = false;
  bool b_failed_before_a = false;
};

// The starter's callback adds both timers back to back, so their deadlines lie very close
// together, a's no later than b's. Because the wait is rounded up to whole milliseconds, the
// wake-up for a normally covers b too: deadlines at 1.000 and 1.002 ms are both reached by a 1 ms
// wait begun at 0.01 ms.
TEST(LoopTimers, DueTimersExpireTogetherInQueueOrder) {
  Recorder rec;
  TwoDue state;
  state.a = pure_timer(MS, IO_REQ_READ);
  state.b = pure_timer(MS, IO_REQ_READ);
  state.a.context = &state;
  state.a.on_failure = [](IoHandle* handle, int error) {
    TwoDue* two_due = static_cast<TwoDue*>(handle->context);
    const IoHandle& b = two_due->b;
    // While a's callback runs, b must already be marked as timed out and sit in the ready queue.
    // That holds only if the loop expires the due timers before it calls the first callback.
    two_due->b_expired_when_a_failed = (b.flags & IO_READY_QUEUED) && (b.request & IO_REQ_TIMED_OUT);
    // This has to be read before a records its own failure: at this point an entry in the list can
    // only be b's.
    two_due->b_failed_before_a = !recorder_of(handle)->failures.empty();
    record_failure(handle, error);
    io_handle_remove(handle);
  };
  state.b.on_failure = [](IoHandle* handle, int error) {
    record_failure(handle, error);
    io_handle_remove(handle);
  };
  state.starter = pure_timer(0, IO_REQ_READ);
  state.starter.context = &state;
  state.starter.on_complete = [](IoHandle* handle) {
    TwoDue* two_due = static_cast<TwoDue*>(handle->context);
    int error = 0;
    io_handle_remove(handle);
    event_loop_add(handle->loop, &two_due->a, &error);
    event_loop_add(handle->loop, &two_due->b, &error);
  };
  IoHandle* handles[] = {&state.starter, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&rec), nullptr, nullptr, &error)) << error;
  EXPECT_EQ(rec.failures, (std::vector<const IoHandle*>{&state.a, &state.b}));
  // A failure callback given error 0 means a timeout, as opposed to a failed operation with an
  // errno value.
  EXPECT_EQ(rec.errors, (std::vector<int>{0, 0}));
  EXPECT_TRUE(state.b_expired_when_a_failed) << "every due timer expires in the same wake-up";
  EXPECT_FALSE(state.b_failed_before_a);
  EXPECT_TRUE(state.a.request & IO_REQ_TIMED_OUT) << "the request is left as it was, timed out";
}

struct IdleRestart {
  Pipe pipe;
  unsigned char buffer[10] = {};
  IoHandle reader{};
  IoHandle writer_timer{};
  int64_t written_at = 0;
};

// The reader wants 10 bytes within an idle timeout of 100 ms and gets a single one after about 60
// ms. That byte does not complete the request but restarts the timeout, so the failure is due at
// about 160 ms. Without the restart it would come at 100 ms, only 40 ms after the write.
TEST(LoopTimers, ProgressRestartsTheIdleTimeout) {
  Recorder rec;
  IdleRestart state;
  state.reader = pipe_handle(state.pipe.release_read(), IO_REQ_READ, state.buffer, 10);
  state.reader.timeout = IoTime{0, int32_t(100 * MS)};
  state.reader.on_failure = [](IoHandle* handle, int error) {
    record_failure(handle, error);
    io_handle_remove(handle);
  };
  state.reader.on_complete = record_completion;
  state.writer_timer = pure_timer(60 * MS, IO_REQ_READ);
  state.writer_timer.context = &state;
  state.writer_timer.on_failure = [](IoHandle* handle, int) {
    IdleRestart* idle_restart = static_cast<IdleRestart*>(handle->context);
    // The clock is read before the write. The reader can restart its timeout only after the byte
    // is there, so this time plus 100 ms is a true lower bound for the expiry.
    idle_restart->written_at = monotonic_ns();
    idle_restart->pipe.put("x");
    io_handle_remove(handle);
  };
  IoHandle* handles[] = {&state.reader, &state.writer_timer, nullptr};
  int64_t start = monotonic_ns();
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&rec), nullptr, nullptr, &error)) << error;
  ASSERT_EQ(rec.failures, (std::vector<const IoHandle*>{&state.reader}));
  EXPECT_TRUE(rec.completions.empty());
  EXPECT_EQ(rec.errors[0], 0);
  // The cursor shows that the byte was consumed even though the request then timed out: partial
  // progress stays in the buffer.
  EXPECT_EQ(state.reader.cursor, 1u);
  EXPECT_GE(as_ns(state.reader.deadline), state.written_at + 100 * MS);
  EXPECT_GE(rec.times[0], state.written_at + 100 * MS) << "timed out " << (rec.times[0] - start) / MS << " ms in";
}

struct NeverTimesOut {
  Pipe pipes[2];
  unsigned char buffer[4] = {};
  IoHandle handles[4];
  IoHandle starter;
  IoHandle sentinel;
  bool queued_at_end[4] = {};
};

// Each handle sees attempts (the code-0 pipe handle also one after a
// readiness event), and every attempt is pending without arming a timer.
TEST(LoopTimers, CodesThatNeverTimeOut) {
  Recorder rec;
  NeverTimesOut state;
  state.handles[0] = pipe_handle(state.pipes[0].release_read(), 0, state.buffer, 4);
  state.handles[1] = pipe_handle(state.pipes[1].release_read(), IO_REQ_WAIT, state.buffer, 4);
  state.handles[2] = pure_timer(5 * MS, IO_REQ_WAITED);
  state.handles[3] = pure_timer(5 * MS, 0);
  for (IoHandle& handle : state.handles) {
    // All four handles get a 5 ms timeout, also the pipe handles that were made without one. The
    // sentinel looks at 60 ms, long after a wrongly armed timer would have reported a failure.
    handle.timeout = IoTime{0, int32_t(5 * MS)};
    handle.on_failure = record_failure;
    handle.on_complete = record_completion;
  }
  state.starter = pure_timer(0, IO_REQ_READ);
  state.starter.context = &state;
  state.starter.on_complete = [](IoHandle* starter) {
    NeverTimesOut* never = static_cast<NeverTimesOut*>(starter->context);
    EventLoop* loop = starter->loop;
    io_handle_remove(starter);
    int error = 0;
    // Registration starts the wait request; the others are started by hand.
    // None of them can complete at once, so each call returns and the next follows.
    for (IoHandle& handle : never->handles) event_loop_add(loop, &handle, &error);
    // The byte makes the pipe of the handle with code 0 readable, so that handle is also attempted
    // on an event. Nothing is ever written to the second pipe, which keeps the wait request
    // pending.
    never->pipes[0].put("x");
    for (int i : {0, 2, 3}) io_handle_request(&never->handles[i], &error);
  };
  state.sentinel = pure_timer(60 * MS, IO_REQ_READ);
  state.sentinel.context = &state;
  state.sentinel.on_failure = [](IoHandle* sentinel, int) {
    NeverTimesOut* never = static_cast<NeverTimesOut*>(sentinel->context);
    for (int i = 0; i < 4; i += 1) {
      // Either flag makes the value true, so this catches a timer still waiting as well as one
      // that has expired but not yet been reported. It must be read before the removal on the next
      // line.
      never->queued_at_end[i] = never->handles[i].flags & (IO_TIMER_QUEUED | IO_READY_QUEUED);
      io_handle_remove(&never->handles[i]);
    }
    io_handle_remove(sentinel);
  };
  IoHandle* handles[] = {&state.starter, &state.sentinel, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&rec), nullptr, nullptr, &error)) << error;
  EXPECT_TRUE(rec.failures.empty());
  EXPECT_TRUE(rec.completions.empty());
  for (bool queued : state.queued_at_end) EXPECT_FALSE(queued);
  // The first attempt turned the wait code into the waited code, which arms nothing. That is why
  // this handle got no timer although its timeout was set.
  EXPECT_EQ(state.handles[1].request, IO_REQ_WAITED);
}

struct ExpiredButReadable {
  Pipe pipe;
  unsigned char buffer[4] = {};
  IoHandle reader{};
  IoHandle writer_timer{};
};

// The data arrives at about 5 ms and the timer expires at 30 ms. The expiry must lead to one more
// attempt at the read, which finds all 4 bytes, so the request completes instead of failing with a
// timeout.
TEST(LoopTimers, ExpiredRequestWhoseDataArrivedCompletes) {
  Recorder rec;
  ExpiredButReadable state;
  // Without IO_POLLABLE the descriptor is not registered: the data that the
  // first timer writes raises no event, and the reader learns of it only
  // when its own timer expires.
  state.reader = pipe_handle(state.pipe.release_read(), IO_REQ_READ, state.buffer, 4);
  state.reader.flags = 0;
  state.reader.timeout = IoTime{0, int32_t(30 * MS)};
  state.reader.on_failure = record_failure;
  state.reader.on_complete = [](IoHandle* handle) {
    record_completion(handle);
    io_handle_remove(handle);
  };
  state.writer_timer = pure_timer(5 * MS, IO_REQ_READ);
  state.writer_timer.context = &state;
  state.writer_timer.on_failure = [](IoHandle* handle, int) {
    static_cast<ExpiredButReadable*>(handle->context)->pipe.put("data");
    io_handle_remove(handle);
  };
  IoHandle* handles[] = {&state.reader, &state.writer_timer, nullptr};
  int error = 0;
  ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&rec), nullptr, nullptr, &error)) << error;
  EXPECT_TRUE(rec.failures.empty());
  ASSERT_EQ(rec.completions, (std::vector<const IoHandle*>{&state.reader}));
  EXPECT_EQ(state.reader.cursor, 4u);
  // A completed request is cleared altogether, including any mark the expiry left on it.
  EXPECT_EQ(state.reader.request, 0u);
}

// A timer of one millisecond, re-armed from its own failure callback, as the
// process machine polls for its child's end. Truncating the waiting time
// would give 0 ms and expire the timer at once, early, in a busy loop.
struct Poller {
  IoHandle timer{};
  int expiries = 0;
  int early = 0;
  int64_t worst_early_ns = 0;
};
constexpr int POLLS = 300;

TEST(LoopTimers, OneMillisecondPollNeverExpiresEarlyNorSpins) {
  Poller state;
  state.timer = pure_timer(MS, IO_REQ_READ);
  state.timer.context = &state;
  state.timer.on_failure = [](IoHandle* handle, int error) {
    Poller* poller = static_cast<Poller*>(handle->context);
    int64_t now = monotonic_ns();
    // The deadline still belongs to the expiry being reported, since the timer is armed again only
    // by the request further down. An unexpected error counts as early too; the maximum then keeps
    // the recorded lateness from going below zero.
    if (error != 0 || now < as_ns(handle->deadline)) {
      poller->early += 1;
      poller->worst_early_ns = std::max(poller->worst_early_ns, as_ns(handle->deadline) - now);
    }
    poller->expiries += 1;
    if (poller->expiries == POLLS) {
      io_handle_remove(handle);
      return;
    }
    // The expired request is still in the handle, marked as timed out, so the plain read code has
    // to be stored again before the request is started.
    handle->request = IO_REQ_READ;
    int request_error = 0;
    io_handle_request(handle, &request_error);
  };
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  IoHandle* handles[] = {&state.timer, nullptr};
  int error = 0;
  // The state travels in the handle's context here, so the loop's user value stays 0 and callbacks
  // in this test must not use it.
  ASSERT_TRUE(event_loop_run(handles, nullptr, 0, nullptr, nullptr, &error)) << error;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(state.expiries, POLLS);
  EXPECT_EQ(state.early, 0) << "up to " << state.worst_early_ns << " ns early";
  // Each expiry should come from a wait that actually slept; a spinning loop
  // never gives the processor up voluntarily.
  EXPECT_GE(after.ru_nvcsw - before.ru_nvcsw, POLLS / 2);
}

// Streams that never pause: each completed one-byte read refills its own
// socket before the next request, so every wait returns an event. A timer
// beside them must still expire near its deadline instead of waiting for a
// wait that returns nothing.
struct BusyStream {
  SocketPair pair;
  unsigned char byte = 0;
  IoHandle reader{};
};

struct BesideBusy {
  BusyStream streams[2];
  // Says how many entries of `streams` are registered. The rest must be left out when the run is
  // ended.
  int stream_count = 0;
  IoHandle timer{};
  int64_t give_up_at = 0;
  int64_t fired_at = 0;
  long completions = 0;
};

// The timer removes itself when it fires, so it is removed here only if one of its queue flags
// shows that it is still armed or waiting to be reported. That is the case when the streams give
// up first.
void end_beside_busy(BesideBusy* beside_busy) {
  for (int i = 0; i < beside_busy->stream_count; i += 1) io_handle_remove(&beside_busy->streams[i].reader);
  if (beside_busy->timer.flags & (IO_TIMER_QUEUED | IO_READY_QUEUED)) io_handle_remove(&beside_busy->timer);
}

void busy_stream_read(IoHandle* handle) {
  BesideBusy& s = *reinterpret_cast<BesideBusy*>(handle->loop->user_value);
  s.completions += 1;
  // The timer's callback only notes the time. The next completion of either stream sees it and
  // removes both streams, which ends the run. The time limit does the same if the timer never
  // fires, so a starved timer shows up as a failed check and not as a hang.
  if (s.fired_at != 0 || monotonic_ns() > s.give_up_at) {
    end_beside_busy(&s);
    return;
  }
  BusyStream* stream = static_cast<BusyStream*>(handle->context);
  // The byte must be in the socket before the next request starts, so that the read finds data
  // right away. Each stream thus keeps one byte going round.
  ssize_t written = write(stream->pair.fds[1], "b", 1);
  (void)written;
  handle->request = IO_REQ_READ | IO_REQ_PARTIAL;
  int error = 0;
  io_handle_request(handle, &error);
}

TEST(LoopTimers, ATimerBesideStreamsThatNeverPauseExpires) {
  constexpr int64_t GENEROUS = 2'000 * MS;
  struct Case {
    const char* name;
    int streams;
    int64_t timeout;
  } cases[] = {{"one stream", 1, 100 * MS}, {"two streams", 2, 200 * MS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BesideBusy state;
    state.stream_count = c.streams;
    std::vector<IoHandle*> handles;
    for (int i = 0; i < c.streams; i += 1) {
      BusyStream& stream = state.streams[i];
      // Primes the stream: without this first byte no read would complete, and the refilling in
      // the callback would never begin.
      ASSERT_EQ(write(stream.pair.fds[1], "b", 1), 1);
      stream.reader = pipe_handle(stream.pair.release(0), IO_REQ_READ | IO_REQ_PARTIAL, &stream.byte, 1);
      stream.reader.context = &stream;
      stream.reader.on_complete = busy_stream_read;
      handles.push_back(&stream.reader);
    }
    state.timer = pure_timer(c.timeout, IO_REQ_READ);
    state.timer.context = &state;
    state.timer.on_failure = [](IoHandle* handle, int) {
      static_cast<BesideBusy*>(handle->context)->fired_at = monotonic_ns();
      io_handle_remove(handle);
    };
    handles.push_back(&state.timer);
    handles.push_back(nullptr);
    // For the 100 ms case this is 4.1 s from now, well beyond the 2.1 s allowed for the expiry. A
    // timer that is merely late is therefore reported with its delay, and only one that never came
    // as missing.
    state.give_up_at = monotonic_ns() + c.timeout + 2 * GENEROUS;
    int error = 0;
    ASSERT_TRUE(event_loop_run(handles.data(), nullptr, user_value(&state), nullptr, nullptr, &error)) << error;
    ASSERT_NE(state.fired_at, 0) << "no expiry in " << state.completions << " completions";
    EXPECT_GE(state.fired_at, as_ns(state.timer.deadline));
    EXPECT_LE(state.fired_at, as_ns(state.timer.deadline) + GENEROUS)
        << (state.fired_at - as_ns(state.timer.deadline)) / MS << " ms late";
  }
}

}  // namespace

// One socket served both ways at once: a read handle on a duplicate, a write
// handle on the original. One of them waits, with an idle timeout, for a peer
// that never serves its direction; the other keeps moving bytes with the peer
// in its own direction. Every registration of the socket hears of each of
// those transfers, but only an event in the waiting handle's own direction is
// progress for it: otherwise its idle timeout would restart with every
// transfer of the other direction and never end.
struct Mover {
  IoHandle handle{};
  uint32_t request = 0;  // started again after each completion
  // The handle's buffer points into this vector, so it must not be resized while the handle is
  // registered.
  std::vector<unsigned char> bytes;
};

struct OneSocketBothWays {
  SocketPair pair;
  Mover stalled;  // our side, in the case's direction, with the idle timeout
  Mover busy;     // our side, the other direction
  Mover peer;     // the far side: serves the busy handle and never the stalled one
  IoHandle give_up{};
  bool ended = false;
  long moved_while_stalled = 0;
  // Starts at -1 because 0 is the value a timeout reports. If it is still -1 after the run, the
  // stalled handle never failed.
  int stalled_error = -1;
  int64_t stalled_failed_at = 0;
  bool stalled_completed = false;
  int mover_error = 0;
};

// Several callbacks can end the run, and the guard keeps the handles from being removed twice. All
// four have to go, as any one left would keep the loop waiting.
void end_both_ways(OneSocketBothWays* s) {
  if (s->ended) return;
  s->ended = true;
  for (Mover* mover : {&s->stalled, &s->busy, &s->peer}) io_handle_remove(&mover->handle);
  io_handle_remove(&s->give_up);
}

void keep_moving(IoHandle* handle) {
  OneSocketBothWays& s = *state_of<OneSocketBothWays>(handle->loop);
  // Counts only transfers made while the stalled handle's timer is armed, since those are the ones
  // that could wrongly restart it. The busy handle and its peer both come through here, so one
  // chunk may be counted at each end.
  if (s.stalled.handle.flags & IO_TIMER_QUEUED) s.moved_while_stalled += 1;
  handle->request = static_cast<Mover*>(handle->context)->request;
  int error = 0;
  io_handle_request(handle, &error);
}

void mover_failed(IoHandle* handle, int error) {
  OneSocketBothWays& s = *state_of<OneSocketBothWays>(handle->loop);
  s.mover_error = error;
  end_both_ways(&s);
}

// Builds the handle anew, so a timeout or callback that differs from these defaults must be set
// after this call. The vector is filled first because its data pointer goes into the handle.
void set_mover(Mover* mover, int fd, uint32_t request, size_t size) {
  mover->bytes.assign(size, 'x');
  mover->request = request;
  mover->handle = pipe_handle(fd, request, mover->bytes.data(), uint32_t(size));
  mover->handle.context = mover;
  mover->handle.on_complete = keep_moving;
  mover->handle.on_failure = mover_failed;
}

TEST(LoopTimers, ProgressInTheOtherDirectionDoesNotRestartTheIdleTimeout) {
  constexpr int64_t IDLE = 200 * MS;
  // Fifty times the idle timeout. If transfers in the other direction kept restarting it, this
  // timer would end the run and leave stalled_error at -1.
  constexpr int64_t GIVE_UP = 10'000 * MS;
  constexpr uint32_t READ_SOME = IO_REQ_READ | IO_REQ_PARTIAL;
  constexpr size_t CHUNK = 512;
  // Far more than the socket holds while its peer reads nothing.
  constexpr size_t FLOOD = 8 << 20;
  struct Case {
    const char* name;
    bool stalled_reads;  // else the stalled handle writes and the busy one reads
  } cases[] = {
      {"a read whose peer drains every write and never answers", true},
      {"a write whose peer never reads and keeps sending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneSocketBothWays state;
    int original = state.pair.release(0);
    // The loop closes a handle's descriptor on removal, so the two handles need one each. Both
    // refer to the same open socket, so the duplicate is non-blocking as well.
    int duplicate = fcntl(original, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(duplicate, 0);
    if (c.stalled_reads) {
      // The peer reads whatever the busy handle writes and sends nothing back, so the stalled read
      // never sees a byte.
      set_mover(&state.stalled, duplicate, IO_REQ_READ, CHUNK);
      set_mover(&state.busy, original, IO_REQ_WRITE, CHUNK);
      set_mover(&state.peer, state.pair.release(1), READ_SOME, 64 * 1024);
    } else {
      // The first part of the 8 MiB may go into the socket's buffers, but the peer reads nothing,
      // so the write gets stuck. The busy handle meanwhile accepts whatever the peer sends, up to
      // 64 KiB at a time.
      set_mover(&state.stalled, original, IO_REQ_WRITE, FLOOD);
      set_mover(&state.busy, duplicate, READ_SOME, 64 * 1024);
      set_mover(&state.peer, state.pair.release(1), IO_REQ_WRITE, CHUNK);
    }
    state.stalled.handle.timeout = IoTime{0, int32_t(IDLE)};
    state.stalled.handle.on_complete = [](IoHandle* handle) {
      OneSocketBothWays* s = state_of<OneSocketBothWays>(handle->loop);
      s->stalled_completed = true;
      end_both_ways(s);
    };
    state.stalled.handle.on_failure = [](IoHandle* handle, int error) {
      OneSocketBothWays* s = state_of<OneSocketBothWays>(handle->loop);
      s->stalled_error = error;
      s->stalled_failed_at = monotonic_ns();
      end_both_ways(s);
    };
    state.give_up = pure_timer(GIVE_UP, IO_REQ_READ);
    state.give_up.on_failure = [](IoHandle* handle, int) { end_both_ways(state_of<OneSocketBothWays>(handle->loop)); };
    IoHandle* handles[] = {&state.stalled.handle, &state.busy.handle, &state.peer.handle, &state.give_up, nullptr};
    int64_t start = monotonic_ns();
    int error = 0;
    ASSERT_TRUE(event_loop_run(handles, nullptr, user_value(&state), nullptr, nullptr, &error)) << error;
    EXPECT_EQ(state.mover_error, 0);
    EXPECT_FALSE(state.stalled_completed);
    EXPECT_EQ(state.stalled_error, 0) << "no timeout in " << GIVE_UP / MS << " ms, while the other direction moved "
                                      << state.moved_while_stalled << " times";
    // Without a timeout the checks below have no failure time to compare, so the test moves on to
    // the next case.
    if (state.stalled_error != 0) continue;
    EXPECT_GT(state.moved_while_stalled, 0) << "the other direction kept moving while the stalled one waited";
    EXPECT_GE(state.stalled_failed_at, as_ns(state.stalled.handle.deadline));
    // The start was read before the run, hence before the timer was armed. A stalled write may
    // also restart its timeout while its first bytes still fit, which can only make the failure
    // later.
    EXPECT_GE(state.stalled_failed_at, start + IDLE);
  }
}
