// SPDX-License-Identifier: MIT
#pragma once

// A single-threaded, edge-triggered epoll loop. Users embed IoHandle and
// Listener records in their own structures; the loop links them into its
// queues (it allocates nothing) and reports the end of each request through
// the record's callbacks.
//
// Calling rules:
// - event_loop_add, io_handle_request and event_loop_add_listener are called
//   only while event_loop_run runs for that loop, from its callbacks or from
//   code they call. Handles that exist before the run go to event_loop_run.
// - A call of io_handle_request (or of event_loop_add with a request) is the
//   last thing its caller does: a request that completes at once jumps back
//   to the loop and never returns. No object with a non-trivial destructor
//   may live in a frame between the loop and such a call. Several requests in
//   one go: defer all but the last with IO_REQ_DEFER.
// - io_handle_remove and listener_remove may be called at any time while the
//   loop runs, also from the record's own callbacks.
// - Once event_loop_run has returned, the `loop` pointers are stale.
//
// Order of work: each iteration accepts on the pending listeners, attempts
// the handles of the ready queue, then waits once.
// - The ready queue is first in, first out. A deferred request, a request
//   started while other handles are queued (from a callback too), a transfer
//   that moved bytes without finishing and the handles of a wait's events (in
//   the order the kernel reported them) all go behind the handles queued
//   already, so none is attempted twice before every other queued handle has
//   had its attempt. Only a request started while nothing is queued makes its
//   attempt at once, and may complete at once.
// - After every wait that did not fail, whatever it returned, every handle
//   whose deadline has passed expires: earliest deadline first, ahead of
//   everything queued, events included. The clock is read once per wait. A
//   wait interrupted by a signal is repeated with the time left until the
//   first deadline.
// - Pending listeners are taken first in, first out as well: a listener that
//   becomes pending or is registered goes behind the pending ones, and one
//   whose turn the completion bound cut short goes on behind the others.
//
// Readiness: an event queues a waiting read only when it reports the
// descriptor readable, a waiting write only when it reports it writable, and
// either of them on a hang-up or an error; any other request on any event.
// Only an event that queues the request restarts its idle timeout, so a read
// whose peer never answers times out even while writes through another
// descriptor of the same socket keep it writable.

#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>

struct EventLoop;
struct IoHandle;
struct Listener;

// A point or a span of time on the monotonic clock. nanoseconds lies between
// 0 and 999,999,999.
struct IoTime {
  int32_t seconds;
  int32_t nanoseconds;
};

using IoCompleteCallback = void (*)(IoHandle* handle);
// error is the errno value of the failed transfer, or 0 when the request timed out.
using IoFailureCallback = void (*)(IoHandle* handle, int error);
using ListenerAcceptCallback = void (*)(Listener* listener);
using ListenerFailureCallback = void (*)(Listener* listener, int error);
// Called when a signal let through by the wait mask arrived; false ends the
// run (or the request that was polling) with false and the error it left.
using EventLoopInterruptCallback = bool (*)(EventLoop* loop, int* error);

// State flags in IoHandle::flags. The user writes the whole field before
// registration; afterwards only the loop sets and clears its own bits.
constexpr uint32_t IO_POSITIONED = 0x01;    // user: seek to `offset` before each attempt
constexpr uint32_t IO_POLLABLE = 0x02;      // user: registered with epoll; a short read continues
constexpr uint32_t IO_END = 0x04;           // loop: end of stream seen; never cleared
constexpr uint32_t IO_TIMER_QUEUED = 0x08;  // loop: in the timer queue
constexpr uint32_t IO_READY_QUEUED = 0x10;  // loop: in the ready queue
constexpr uint32_t IO_HANGUP = 0x20;        // loop: EPOLLHUP or EPOLLRDHUP seen; never cleared
constexpr uint32_t IO_PURE_TIMER = 0x80;    // user: no descriptor, never registered or closed

// IoHandle::request: an operation code in the low four bits and option bits.
// Code 0 requests nothing: its attempts stay pending and arm no timer.
constexpr uint32_t IO_REQ_CODE_MASK = 0x0F;
constexpr uint32_t IO_REQ_READ = 1;          // read into buffer from cursor up to end
constexpr uint32_t IO_REQ_WRITE = 2;         // write buffer from cursor up to end
constexpr uint32_t IO_REQ_WAIT = 4;          // complete at the first attempt after the next readiness event
constexpr uint32_t IO_REQ_WAITED = 8;        // complete at the next attempt
constexpr uint32_t IO_REQ_PARTIAL = 0x10;    // a transfer that moved some bytes completes
constexpr uint32_t IO_REQ_DEFER = 0x20;      // only queue, behind the queued handles; attempt in a ready phase
constexpr uint32_t IO_REQ_TIMED_OUT = 0x40;  // loop: the request's timer expired

// However busy its descriptors are, the loop returns to its wait after at most
// this many completions, failures and accepts, so that a signal let through by
// the wait mask is never starved by a stream that never pauses. Each such
// return is a system call; at this bound a chain of immediate completions
// pays it in a few nanoseconds apiece, and a stop signal waits for at most
// this many callbacks.
constexpr int32_t EVENT_LOOP_COMPLETIONS_PER_WAIT = 1024;

// The outcome of a transfer attempt that did not fail.
enum TransferResult : uint32_t {
  TRANSFER_COMPLETE = 0,  // the request is finished
  TRANSFER_PENDING = 1,   // nothing more can happen now: wait for readiness or the timer
  TRANSFER_CONTINUE = 2,  // bytes moved, the request is not finished: attempt again soon
};

// Lives on the stack of event_loop_run for the duration of the run.
struct EventLoop {
  sigjmp_buf jump;    // the run's context; saved without the signal mask
  IoHandle* current;  // handle whose immediate completion travels through `jump`
  IoHandle* ready_head;
  IoHandle* ready_tail;
  IoHandle* timer_first;                    // earliest deadline
  IoHandle* timer_last;                     // latest deadline
  Listener* pending_listeners;              // listeners that may have connections waiting
  EventLoopInterruptCallback on_interrupt;  // may be none
  const sigset_t* wait_mask;                // mask in force during the wait; none keeps the current one
  uintptr_t user_value;                     // for the callbacks; the loop never reads it
  int32_t active_count;                     // registered handles plus registered listeners
  int epoll_fd;
  int32_t chain_budget;      // immediate completions in a row before a request yields; 0: no limit
  int32_t chain_count;       // immediate completions delivered in a row through `jump`
  IoHandle* polling;         // handle whose request polls for readiness; cleared on its removal
  int32_t completion_count;  // completions, failures and accepts since the last wait
};

// Allocated and owned by its user; the loop only links it.
struct IoHandle {
  EventLoop* loop;  // set on registration
  IoHandle* timer_later;
  IoHandle* timer_earlier;
  IoHandle* ready_next;  // toward the tail
  IoHandle* ready_prev;  // toward the head
  IoFailureCallback on_failure;
  void* context;    // the user's; never touched by the loop
  IoTime deadline;  // written by the loop when it arms the timer
  int fd;           // unused by pure timers
  uint32_t flags;
  IoCompleteCallback on_complete;
  unsigned char* buffer;  // data to write, or room to read into
  int64_t offset;         // file position for IO_POSITIONED; -1 leaves it alone
  uint32_t end;           // bytes the request covers, counted from buffer
  uint32_t cursor;        // bytes transferred so far; 0 at the start of each request
  IoTime timeout;         // idle timeout of each request; zero: none
  uint32_t request;
};

// Allocated and owned by its user.
struct Listener {
  EventLoop* loop;                        // set on registration
  Listener* next;                         // link in pending_listeners
  ListenerAcceptCallback on_accept;       // after each accepted connection
  ListenerFailureCallback on_failure;     // accepting failed for good
  void* context;                          // the user's; never touched by the loop
  int fd;                                 // the listening socket, non-blocking
  int accepted_fd;                        // the connection just accepted; the user owns it in on_accept
  alignas(8) unsigned char address[110];  // the peer address of that connection
  socklen_t address_length;
};

// The lowest bit of an epoll data word tells a listener from a handle.
static_assert(alignof(IoHandle) >= 2 && alignof(Listener) >= 2);

// Runs the loop until no handle or listener is registered any more. `handles`
// and `listeners` are null-terminated arrays, or null; the handles' requests
// are deferred, so their first attempts come in array order. True once
// everything has been removed; false on a failure, with the errno value in
// `error` (or what on_interrupt left there).
bool event_loop_run(IoHandle* const* handles, Listener* const* listeners, uintptr_t user_value,
                    const sigset_t* wait_mask, EventLoopInterruptCallback on_interrupt, int* error);

// Registers the handle with the running loop; with any of the low three bits
// of `request` set, starts the request and returns io_handle_request's result
// (and may then not return at all).
bool event_loop_add(EventLoop* loop, IoHandle* handle, int* error);

// Starts the request written in the handle. True when it is under way (queued
// or waiting), or when its attempt failed and on_failure has already run;
// false only when the loop machinery failed. A request that completes at once
// does not return.
bool io_handle_request(IoHandle* handle, int* error);

// Unregisters the handle and closes its descriptor (not for pure timers).
void io_handle_remove(IoHandle* handle);

// One attempt at the handle's request; never waits, arms no timer and calls
// no callback. False when the attempt failed (errno in `error`).
bool io_handle_transfer(IoHandle* handle, TransferResult* result, int* error);

// Arms the handle's idle timer; called by the loop on a pending attempt. False
// only when the monotonic clock cannot be read.
bool io_handle_arm_timer(IoHandle* handle, int* error);

// Registers a listening socket with the running loop; it is accepted on in
// the next listener phase whether or not an event arrives, after the
// listeners pending already.
bool event_loop_add_listener(EventLoop* loop, Listener* listener, int* error);

// Unregisters the listener and closes its socket.
void listener_remove(Listener* listener);
