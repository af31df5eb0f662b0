// SPDX-License-Identifier: MIT
#include <errno.h>
#include <signal.h>

#include "eventloop/event_loop.h"
#include "eventloop/loop_queues_internal.h"
#include "eventloop/poller_internal.h"
#include "system/syscall_internal.h"

using namespace brisklet_internal;

// Nothing in this file may keep an object with a non-trivial destructor in a
// frame: an immediate completion abandons every frame between the request and
// the run with a jump.

namespace {

// Whether the event can move the handle's request on. Every registration of
// an open file hears of every change to it: with a read handle on a duplicate
// of a socket and a write handle on the original, a peer that drains the
// writes and never answers makes the socket writable after each of them.
// Taken as progress of the read, that would restart its idle timeout with
// every write, and the silence would never time out. A hang-up or an error
// ends a transfer of either direction; IO_REQ_WAIT and the codes without a
// transfer go on after any event, as they always have.
bool event_in_request_direction(const PollerEvent& event, uint32_t request) {
  if (event.hangup || event.error) return true;
  switch (request & IO_REQ_CODE_MASK) {
    case IO_REQ_READ:
      return event.readable;
    case IO_REQ_WRITE:
      return event.writable;
    default:
      return true;
  }
}

void queue_event(EventLoop* loop, const PollerEvent& event) {
  uintptr_t word = event.word;
  if (word & 1) {
    listeners_mark_pending(loop, reinterpret_cast<Listener*>(word - 1));
    return;
  }
  IoHandle* handle = reinterpret_cast<IoHandle*>(word);
  if (event.hangup) handle->flags |= IO_HANGUP;
  if (handle->request == 0 || !event_in_request_direction(event, handle->request)) return;
  // The timeout measures time without progress: a pending attempt after this
  // event arms it anew from the current time.
  if (handle->flags & IO_TIMER_QUEUED) timer_unlink(loop, handle);
  // Behind what is queued already, in the kernel's order: in a ring of busy
  // sockets that order lets the bytes that arrive while one is served bunch
  // up for the next, so the same data takes fewer reads and writes.
  if ((handle->flags & IO_READY_QUEUED) == 0) ready_append_tail(loop, handle);
}

void queue_events(EventLoop* loop, const PollerEvent* events, int count) {
  for (int i = 0; i < count; i += 1) queue_event(loop, events[i]);
}

void deliver_completion(EventLoop* loop, IoHandle* handle) {
  loop->completion_count += 1;
  handle->request = 0;
  if (handle->on_complete != nullptr) handle->on_complete(handle);
}

void deliver_failure(EventLoop* loop, IoHandle* handle, int error) {
  loop->completion_count += 1;
  if (handle->on_failure != nullptr) handle->on_failure(handle, error);
}

void append_unless_queued(EventLoop* loop, IoHandle* handle) {
  if ((handle->flags & IO_READY_QUEUED) == 0) ready_append_tail(loop, handle);
}

// The readiness poll of a request that has to yield: takes what the poller
// has ready without waiting and without the wait mask. Sets `proceed` when the
// request should go on with its attempt: nothing else is waiting and the
// handle is still registered.
bool poll_before_attempt(EventLoop* loop, IoHandle* handle, bool* proceed, int* error) {
  *proceed = false;
  // A request started by on_interrupt inside another request's poll yields
  // without a poll of its own: only one poll at a time watches `polling`.
  if (loop->polling != nullptr) {
    append_unless_queued(loop, handle);
    return true;
  }
  PollerEvent events[POLLER_EVENTS_PER_WAIT];
  loop->polling = handle;
  for (;;) {
    int count = poller_wait(loop, events, 0, nullptr);
    if (count >= 0) {
      queue_events(loop, events, count);
      break;
    }
    if (errno != EINTR) {
      *error = errno;
      loop->polling = nullptr;
      return false;
    }
    if (loop->on_interrupt == nullptr) continue;
    *error = EINTR;
    if (!loop->on_interrupt(loop, error)) {
      loop->polling = nullptr;
      return false;
    }
    // Removed by on_interrupt: its request is over and must not be attempted.
    if (loop->polling != handle) return true;
    if (loop->active_count == 0) break;
  }
  loop->polling = nullptr;
  loop->chain_count = 0;
  if (loop->ready_head != nullptr || loop->pending_listeners != nullptr) {
    append_unless_queued(loop, handle);
    return true;
  }
  *proceed = true;
  return true;
}

bool must_poll_first(const EventLoop* loop, const IoHandle* handle) {
  bool immediate_timer =
      (handle->flags & IO_PURE_TIMER) && handle->timeout.seconds == 0 && handle->timeout.nanoseconds == 0;
  return immediate_timer || (loop->chain_budget != 0 && loop->chain_count >= loop->chain_budget);
}

bool may_complete_at_once(const IoHandle* handle) {
  if (handle->flags & IO_PURE_TIMER) return handle->timeout.seconds == 0 && handle->timeout.nanoseconds == 0;
  uint32_t code = handle->request & IO_REQ_CODE_MASK;
  return code == IO_REQ_READ || code == IO_REQ_WRITE || code == IO_REQ_WAITED;
}

}  // namespace

bool io_handle_request(IoHandle* handle, int* error) {
  EventLoop* loop = handle->loop;
  handle->cursor = 0;
  queues_unlink(loop, handle);
  // Every request takes its turn behind the handles that are queued already,
  // so that a handle re-arming from its own callback cannot keep the others
  // from theirs. Past the budget a request that could complete at once waits
  // as well, behind a wait of the loop, so that a stream that never pauses
  // cannot keep the loop from its wait. The others make their attempt now:
  // the wait code must see its first attempt before the next event, or it
  // misses it.
  bool behind_others = loop->ready_head != nullptr || completion_budget_spent(loop);
  if ((handle->request & IO_REQ_DEFER) || (behind_others && may_complete_at_once(handle))) {
    ready_append_tail(loop, handle);
    return true;
  }
  if (must_poll_first(loop, handle)) {
    bool proceed;
    if (!poll_before_attempt(loop, handle, &proceed, error)) return false;
    if (!proceed) return true;
  }
  TransferResult result;
  int transfer_error;
  if (!io_handle_transfer(handle, &result, &transfer_error)) {
    deliver_failure(loop, handle, transfer_error);
    return true;
  }
  switch (result) {
    case TRANSFER_COMPLETE:
      loop->current = handle;
      siglongjmp(loop->jump, 1);
    case TRANSFER_PENDING:
      return io_handle_arm_timer(handle, error);
    case TRANSFER_CONTINUE:
      append_unless_queued(loop, handle);
      return true;
  }
  return true;
}

bool event_loop_add(EventLoop* loop, IoHandle* handle, int* error) {
  handle->loop = loop;
  if ((handle->flags & IO_POLLABLE) && (handle->flags & IO_PURE_TIMER) == 0) {
    // Both directions, whatever the request: the next request may go the
    // other way, and every request makes its first attempt without an event,
    // so an event of the other direction that is passed over loses nothing.
    if (!poller_add(loop, handle->fd, reinterpret_cast<uintptr_t>(handle), true, error)) return false;
  }
  loop->active_count += 1;
  if (handle->request & REQUEST_STARTS) return io_handle_request(handle, error);
  return true;
}

void io_handle_remove(IoHandle* handle) {
  EventLoop* loop = handle->loop;
  if (loop->current == handle) loop->current = nullptr;
  if (loop->polling == handle) loop->polling = nullptr;
  queues_unlink(loop, handle);
  loop->active_count -= 1;
  if (handle->flags & IO_PURE_TIMER) return;
  // A duplicate of the descriptor (or a child between fork and exec) keeps the
  // open file alive after our close, and with it a registration whose data
  // word points at this record: take the registration away first.
  if (handle->flags & IO_POLLABLE) poller_remove(loop, handle->fd);
  close_retrying(handle->fd);
}

namespace {

// Ends the run: the loop's records stay as they are, only the poller goes.
bool finish_run(EventLoop* loop, bool result) {
  poller_close(loop);
  return result;
}

bool run_ready_phase(EventLoop* loop, int* error) {
  while (loop->ready_head != nullptr && !completion_budget_spent(loop)) {
    IoHandle* handle = loop->ready_head;
    ready_unlink(loop, handle);
    TransferResult result;
    int transfer_error;
    if (!io_handle_transfer(handle, &result, &transfer_error)) {
      deliver_failure(loop, handle, transfer_error);
      continue;
    }
    bool timed_out = (handle->request & IO_REQ_TIMED_OUT) != 0;
    switch (result) {
      case TRANSFER_COMPLETE:
        deliver_completion(loop, handle);
        loop->chain_count = 0;
        break;
      case TRANSFER_PENDING:
        if (timed_out) {
          deliver_failure(loop, handle, 0);
        } else if (!io_handle_arm_timer(handle, error)) {
          return false;
        }
        break;
      case TRANSFER_CONTINUE:
        if (timed_out) {
          deliver_failure(loop, handle, 0);
        } else {
          append_unless_queued(loop, handle);
        }
        break;
    }
  }
  return true;
}

bool signal_let_through_is_pending(const sigset_t* wait_mask) {
  sigset_t pending;
  if (sigpending(&pending) != 0 || sigisemptyset(&pending)) return false;
  for (int signal_number = 1; signal_number < NSIG; signal_number += 1) {
    if (sigismember(&pending, signal_number) == 1 && sigismember(wait_mask, signal_number) == 0) return true;
  }
  return false;
}

// The kernel delivers a signal during the wait only when the wait blocks: one
// that returns events or has nothing to wait for restores the mask and leaves
// the signal pending, and a busy loop may then never block again. Such a
// signal is let in for a moment here and treated as if it had interrupted
// the wait.
bool deliver_signal_left_pending(EventLoop* loop, int* error) {
  if (loop->wait_mask == nullptr || !signal_let_through_is_pending(loop->wait_mask)) return true;
  sigset_t outside_wait;
  sigprocmask(SIG_SETMASK, loop->wait_mask, &outside_wait);
  sigprocmask(SIG_SETMASK, &outside_wait, nullptr);
  if (loop->on_interrupt == nullptr) return true;
  *error = EINTR;
  return loop->on_interrupt(loop, error);
}

bool work_is_queued(const EventLoop* loop) { return loop->ready_head != nullptr || loop->pending_listeners != nullptr; }

// One wait and what follows it before the next iteration. False ends the run.
bool wait_for_events(EventLoop* loop, int* error) {
  loop->completion_count = 0;
  PollerEvent events[POLLER_EVENTS_PER_WAIT];
  IoTime now{0, 0};
  int32_t milliseconds;
  int count;
  for (;;) {
    // Computed anew for each wait, also after an interruption: a signal that
    // comes more often than the waiting time must not push the first
    // deadline back, and on_interrupt may have changed the timers.
    if (!timers_waiting_time(loop, &now, &milliseconds, error)) return false;
    // Work left over (a spent budget, a listener made pending by a readiness
    // poll) must not wait behind a timer or for an event that already came.
    if (work_is_queued(loop)) milliseconds = 0;
    count = poller_wait(loop, events, milliseconds, loop->wait_mask);
    if (count >= 0) break;
    if (errno != EINTR) {
      *error = errno;
      return false;
    }
    if (loop->on_interrupt == nullptr) continue;
    *error = EINTR;
    if (!loop->on_interrupt(loop, error)) return false;
    if (loop->active_count == 0 || work_is_queued(loop)) return true;
  }
  // Whatever the wait returned: on a loop whose streams never pause every
  // wait returns events, and a timer that waited for an empty one would never
  // expire.
  if (loop->timer_first != nullptr) {
    timers_expire_until(loop, timers_passed_after_wait(now, milliseconds, count == 0));
  }
  queue_events(loop, events, count);
  return deliver_signal_left_pending(loop, error);
}

bool run_iterations(EventLoop* loop, int* error) {
  for (;;) {
    if (loop->active_count == 0) return finish_run(loop, true);
    listeners_accept_pending(loop);
    if (!run_ready_phase(loop, error)) return finish_run(loop, false);
    loop->chain_count = 0;
    if (loop->active_count == 0) return finish_run(loop, true);
    if (!wait_for_events(loop, error)) return finish_run(loop, false);
  }
}

void deliver_jumped_completion(EventLoop* loop) {
  // The jump abandoned any readiness poll that was under way.
  loop->polling = nullptr;
  IoHandle* handle = loop->current;
  loop->current = nullptr;
  if (handle == nullptr) return;
  if (loop->chain_budget != 0) loop->chain_count += 1;
  deliver_completion(loop, handle);
  loop->chain_count = 0;
}

// The frame that immediate completions jump back to. It keeps nothing in
// locals that changes after the context is saved.
__attribute__((noinline)) bool run_registered(EventLoop* loop, int* error) {
  if (sigsetjmp(loop->jump, 0) != 0) deliver_jumped_completion(loop);
  return run_iterations(loop, error);
}

void remove_handles(IoHandle* const* handles, IoHandle* const* stop) {
  for (IoHandle* const* handle = handles; handle != stop && *handle != nullptr; handle += 1) io_handle_remove(*handle);
}

// Registration makes no attempt: every handle with a request is deferred to
// the first ready phase.
bool register_handles(EventLoop* loop, IoHandle* const* handles, int* error) {
  if (handles == nullptr) return true;
  for (IoHandle* const* handle = handles; *handle != nullptr; handle += 1) {
    (*handle)->request |= IO_REQ_DEFER;
    if (!event_loop_add(loop, *handle, error)) {
      remove_handles(handles, handle);
      return false;
    }
  }
  return true;
}

bool register_listeners(EventLoop* loop, Listener* const* listeners, int* error) {
  if (listeners == nullptr) return true;
  for (Listener* const* listener = listeners; *listener != nullptr; listener += 1) {
    if (!event_loop_add_listener(loop, *listener, error)) {
      for (Listener* const* earlier = listeners; earlier != listener; earlier += 1) listener_remove(*earlier);
      return false;
    }
  }
  return true;
}

}  // namespace

bool event_loop_run(IoHandle* const* handles, Listener* const* listeners, uintptr_t user_value,
                    const sigset_t* wait_mask, EventLoopInterruptCallback on_interrupt, int* error) {
  EventLoop loop{};
  if (!poller_create(&loop, error)) return false;
  loop.user_value = user_value;
  loop.wait_mask = wait_mask;
  loop.on_interrupt = on_interrupt;
  if (!register_handles(&loop, handles, error)) return finish_run(&loop, false);
  if (!register_listeners(&loop, listeners, error)) {
    remove_handles(handles, nullptr);
    return finish_run(&loop, false);
  }
  return run_registered(&loop, error);
}
