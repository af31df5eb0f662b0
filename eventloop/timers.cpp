// SPDX-License-Identifier: MIT
#include <errno.h>
#include <time.h>

#include "eventloop/event_loop.h"
#include "eventloop/loop_queues_internal.h"
#include "system/syscall_internal.h"

using namespace brisklet_internal;

constexpr int64_t NANOSECONDS_PER_SECOND = 1'000'000'000;
constexpr int64_t NANOSECONDS_PER_MILLISECOND = 1'000'000;

namespace {

bool read_monotonic_clock(IoTime* now, int* error) {
  timespec clock;
  while (sys_retry([&] { return clock_gettime(CLOCK_MONOTONIC, &clock); }) != 0) {
    if (errno != EAGAIN) {
      *error = errno;
      return false;
    }
  }
  now->seconds = static_cast<int32_t>(clock.tv_sec);
  now->nanoseconds = static_cast<int32_t>(clock.tv_nsec);
  return true;
}

// A timeout of many years would overflow the 32-bit seconds and land in the
// past; such a deadline is held at the latest time the record can express.
IoTime deadline_after(IoTime now, IoTime timeout) {
  int64_t seconds = int64_t{now.seconds} + timeout.seconds;
  int32_t nanoseconds = now.nanoseconds + timeout.nanoseconds;
  if (nanoseconds >= NANOSECONDS_PER_SECOND) {
    nanoseconds -= NANOSECONDS_PER_SECOND;
    seconds += 1;
  }
  if (seconds > INT32_MAX) return IoTime{INT32_MAX, NANOSECONDS_PER_SECOND - 1};
  return IoTime{static_cast<int32_t>(seconds), nanoseconds};
}

bool is_later(IoTime a, IoTime b) {
  return a.seconds > b.seconds || (a.seconds == b.seconds && a.nanoseconds > b.nanoseconds);
}

// Walks from the latest deadline, so that a timeout at least as long as every
// armed one (the idle timeouts of one kind of handle) inserts in constant time,
// and equal deadlines keep the order in which they were armed.
void timer_insert(EventLoop* loop, IoHandle* handle) {
  IoHandle* earlier = loop->timer_last;
  while (earlier != nullptr && is_later(earlier->deadline, handle->deadline)) earlier = earlier->timer_earlier;
  timer_insert_before(loop, handle, earlier != nullptr ? earlier->timer_later : loop->timer_first);
}

}  // namespace

bool io_handle_arm_timer(IoHandle* handle, int* error) {
  assert((handle->flags & IO_READY_QUEUED) == 0);
  if (handle->flags & IO_TIMER_QUEUED) return true;
  if ((handle->request & REQUEST_STARTS) == 0) return true;
  if (handle->timeout.seconds == 0 && handle->timeout.nanoseconds == 0) return true;
  IoTime now;
  if (!read_monotonic_clock(&now, error)) return false;
  handle->deadline = deadline_after(now, handle->timeout);
  timer_insert(handle->loop, handle);
  return true;
}

bool brisklet_internal::timers_waiting_time(EventLoop* loop, IoTime* now, int32_t* milliseconds, int* error) {
  if (loop->timer_first == nullptr) {
    *milliseconds = -1;
    return true;
  }
  if (!read_monotonic_clock(now, error)) return false;
  IoTime deadline = loop->timer_first->deadline;
  int64_t remaining = (int64_t{deadline.seconds} - now->seconds) * NANOSECONDS_PER_SECOND +
                      (int64_t{deadline.nanoseconds} - now->nanoseconds);
  if (remaining <= 0) {
    *milliseconds = 0;
    return true;
  }
  // Rounded up: the expiry after a wait that ran out counts the whole waiting
  // time as passed without reading the clock again, so the wait must not end
  // before the deadline.
  int64_t wait = (remaining + NANOSECONDS_PER_MILLISECOND - 1) / NANOSECONDS_PER_MILLISECOND;
  *milliseconds = wait > INT32_MAX ? INT32_MAX : static_cast<int32_t>(wait);
  return true;
}

IoTime brisklet_internal::timers_passed_after_wait(IoTime now, int32_t milliseconds, bool ran_out) {
  if (!ran_out || milliseconds <= 0) return now;
  int32_t nanoseconds = (milliseconds % 1000) * static_cast<int32_t>(NANOSECONDS_PER_MILLISECOND);
  return deadline_after(now, IoTime{milliseconds / 1000, nanoseconds});
}

void brisklet_internal::timers_expire_until(EventLoop* loop, IoTime passed) {
  // Expired handles go before whatever was queued already, in deadline order:
  // each is in the ready queue at most once per wait, so none of them can
  // hold the others up, and a timeout is reported as near its deadline as
  // the loop can.
  IoHandle* queued_before = loop->ready_head;
  while (loop->timer_first != nullptr && !is_later(loop->timer_first->deadline, passed)) {
    IoHandle* handle = loop->timer_first;
    handle->request |= IO_REQ_TIMED_OUT;
    timer_unlink(loop, handle);
    ready_insert_before(loop, handle, queued_before);
  }
}
