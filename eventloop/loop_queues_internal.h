// SPDX-License-Identifier: MIT
#pragma once

// The loop's own queues and the steps that its files share; not installed.
// Both queues are intrusive lists through the handles, so no operation here
// allocates, and the queue flags mirror membership exactly: a handle sits in
// at most one queue, and every push below insists on that.

#include <assert.h>
#include <stdint.h>

#include "eventloop/event_loop.h"

// Internal to this tree: kept out of the names a program that links the
// installed libraries uses.
namespace brisklet_internal {

// The request codes that start something: a read, a write, or a wait for the
// next readiness event. Only these are attempted when their handle is added,
// and only these arm an idle timer; IO_REQ_WAITED, what a wait becomes once
// started, waits for its event without a timer.
constexpr uint32_t REQUEST_STARTS = IO_REQ_READ | IO_REQ_WRITE | IO_REQ_WAIT;

// The links of one of the two queues, so that linking in and out is written
// once for both. Called with the constants below, the member pointers fold
// away when the steps are inlined.
struct HandleQueue {
  IoHandle* EventLoop::*head;
  IoHandle* EventLoop::*tail;
  IoHandle* IoHandle::*toward_tail;
  IoHandle* IoHandle::*toward_head;
  uint32_t flag;
};

constexpr HandleQueue READY_QUEUE{&EventLoop::ready_head, &EventLoop::ready_tail, &IoHandle::ready_next,
                                  &IoHandle::ready_prev, IO_READY_QUEUED};
// Ordered by deadline, earliest at the head.
constexpr HandleQueue TIMER_QUEUE{&EventLoop::timer_first, &EventLoop::timer_last, &IoHandle::timer_later,
                                  &IoHandle::timer_earlier, IO_TIMER_QUEUED};

// Links the handle in directly before `next`, or at the tail when `next` is none.
inline void queue_insert_before(EventLoop* loop, const HandleQueue& queue, IoHandle* handle, IoHandle* next) {
  assert((handle->flags & (IO_READY_QUEUED | IO_TIMER_QUEUED)) == 0);
  assert(next == nullptr || (next->flags & queue.flag));
  IoHandle* prev = next != nullptr ? next->*queue.toward_head : loop->*queue.tail;
  handle->*queue.toward_tail = next;
  handle->*queue.toward_head = prev;
  if (prev != nullptr) {
    prev->*queue.toward_tail = handle;
  } else {
    loop->*queue.head = handle;
  }
  if (next != nullptr) {
    next->*queue.toward_head = handle;
  } else {
    loop->*queue.tail = handle;
  }
  handle->flags |= queue.flag;
}

inline void queue_unlink(EventLoop* loop, const HandleQueue& queue, IoHandle* handle) {
  assert(handle->flags & queue.flag);
  IoHandle* prev = handle->*queue.toward_head;
  IoHandle* next = handle->*queue.toward_tail;
  if (prev != nullptr) {
    prev->*queue.toward_tail = next;
  } else {
    loop->*queue.head = next;
  }
  if (next != nullptr) {
    next->*queue.toward_head = prev;
  } else {
    loop->*queue.tail = prev;
  }
  handle->*queue.toward_tail = nullptr;
  handle->*queue.toward_head = nullptr;
  handle->flags &= ~queue.flag;
}

inline void ready_insert_before(EventLoop* loop, IoHandle* handle, IoHandle* next) {
  queue_insert_before(loop, READY_QUEUE, handle, next);
}

inline void ready_append_tail(EventLoop* loop, IoHandle* handle) { ready_insert_before(loop, handle, nullptr); }

inline void ready_unlink(EventLoop* loop, IoHandle* handle) { queue_unlink(loop, READY_QUEUE, handle); }

// Links the handle in directly before `later`, or last when `later` is none.
inline void timer_insert_before(EventLoop* loop, IoHandle* handle, IoHandle* later) {
  queue_insert_before(loop, TIMER_QUEUE, handle, later);
}

inline void timer_unlink(EventLoop* loop, IoHandle* handle) { queue_unlink(loop, TIMER_QUEUE, handle); }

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

}  // namespace brisklet_internal
