#pragma once

// The loop's own queues and the steps that its files share; not for users.
// Both queues are intrusive lists through the handles, so no operation here
// allocates, and the queue flags mirror membership exactly: a handle sits in
// at most one queue, and every push below insists on that.

#include <assert.h>
#include <stdint.h>

#include "eventloop/event_loop.h"

// Links the handle in directly before `next`, or at the tail when `next` is none.
inline void ready_insert_before(EventLoop* loop, IoHandle* handle, IoHandle* next) {
  assert((handle->flags & (IO_READY_QUEUED | IO_TIMER_QUEUED)) == 0);
  assert(next == nullptr || (next->flags & IO_READY_QUEUED));
  IoHandle* prev = next != nullptr ? next->ready_prev : loop->ready_tail;
  handle->ready_next = next;
  handle->ready_prev = prev;
  if (prev != nullptr) {
    prev->ready_next = handle;
  } else {
    loop->ready_head = handle;
  }
  if (next != nullptr) {
    next->ready_prev = handle;
  } else {
    loop->ready_tail = handle;
  }
  handle->flags |= IO_READY_QUEUED;
}

inline void ready_append_tail(EventLoop* loop, IoHandle* handle) { ready_insert_before(loop, handle, nullptr); }

inline void ready_unlink(EventLoop* loop, IoHandle* handle) {
  assert(handle->flags & IO_READY_QUEUED);
  if (handle->ready_prev != nullptr) {
    handle->ready_prev->ready_next = handle->ready_next;
  } else {
    loop->ready_head = handle->ready_next;
  }
  if (handle->ready_next != nullptr) {
    handle->ready_next->ready_prev = handle->ready_prev;
  } else {
    loop->ready_tail = handle->ready_prev;
  }
  handle->ready_next = nullptr;
  handle->ready_prev = nullptr;
  handle->flags &= ~IO_READY_QUEUED;
}

inline void timer_unlink(EventLoop* loop, IoHandle* handle) {
  assert(handle->flags & IO_TIMER_QUEUED);
  if (handle->timer_earlier != nullptr) {
    handle->timer_earlier->timer_later = handle->timer_later;
  } else {
    loop->timer_first = handle->timer_later;
  }
  if (handle->timer_later != nullptr) {
    handle->timer_later->timer_earlier = handle->timer_earlier;
  } else {
    loop->timer_last = handle->timer_earlier;
  }
  handle->timer_later = nullptr;
  handle->timer_earlier = nullptr;
  handle->flags &= ~IO_TIMER_QUEUED;
}

// Takes the handle out of whichever queue holds it.
inline void queues_unlink(EventLoop* loop, IoHandle* handle) {
  if (handle->flags & IO_READY_QUEUED) ready_unlink(loop, handle);
  if (handle->flags & IO_TIMER_QUEUED) timer_unlink(loop, handle);
}

inline bool completion_budget_spent(const EventLoop* loop) {
  return loop->completion_count >= EVENT_LOOP_COMPLETIONS_PER_WAIT;
}

// Waiting time before the next wait, in milliseconds (-1: no limit), rounded up
// so that a wait that runs out never ends before the deadline of timer_first.
// `now` is the clock reading it was computed from (left alone when no timer
// is armed, since then nothing can expire).
bool timers_waiting_time(EventLoop* loop, IoTime* now, int32_t* milliseconds, int* error);

// Every armed handle whose deadline is not later than `passed` is marked
// timed out and goes to the head of the ready queue, earliest deadline first.
void timers_expire_until(EventLoop* loop, IoTime passed);

// The latest time that has certainly passed once a wait that began at `now`
// with `milliseconds` to wait has returned; `ran_out` tells whether it waited
// all of them.
IoTime timers_passed_after_wait(IoTime now, int32_t milliseconds, bool ran_out);

// A readiness event for the listener: make it pending unless it is already.
void listeners_mark_pending(EventLoop* loop, Listener* listener);

// The listener phase: accept on every pending listener until it would block,
// or until the completion budget is spent.
void listeners_accept_pending(EventLoop* loop);
