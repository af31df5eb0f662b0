// SPDX-License-Identifier: MIT
#pragma once

// The loop's readiness backend: every call to the kernel's readiness
// interface lives behind these few functions, so the rest of the loop reads
// the same whatever it polls with. Registrations are edge-triggered and carry
// one data word that the loop chooses. Not installed.

#include <signal.h>
#include <stdint.h>

#include "eventloop/event_loop.h"

// Internal to this tree: kept out of the names a program that links the
// installed libraries uses.
namespace brisklet_internal {

// Events taken from the kernel per wait at most.
constexpr int POLLER_EVENTS_PER_WAIT = 10;

// What one readiness event tells the loop.
struct PollerEvent {
  uintptr_t word;  // the data word of the registration
  bool readable;   // a read would not block
  bool writable;   // a write would not block
  bool hangup;     // the peer hung up or closed its writing side
  bool error;      // an error is pending on the descriptor
};

// Creates the loop's poller, marked close-on-exec; created anew when the
// creation is interrupted.
bool poller_create(EventLoop* loop, int* error);

// Registers `fd` for readability (and writability when `writable`), again
// while the registration is interrupted.
bool poller_add(EventLoop* loop, int fd, uintptr_t word, bool writable, int* error);

// Takes the registration of `fd` away; a descriptor that has none is fine.
void poller_remove(EventLoop* loop, int fd);

// Waits up to `milliseconds` (-1: no limit, 0: not at all) with `wait_mask`
// in force (none keeps the current mask) and fills at most
// POLLER_EVENTS_PER_WAIT events, in the kernel's order. Returns their number,
// or -1 with errno set. Not repeated on EINTR: the loop's stop signals arrive
// through it.
int poller_wait(EventLoop* loop, PollerEvent* events, int32_t milliseconds, const sigset_t* wait_mask);

void poller_close(EventLoop* loop);

// epoll_create with the size hint, marked close-on-exec. `fd` receives the
// returned number at once, also -1 on failure. Error is 0 on success.
bool epoll_create_cloexec(int size_hint, int* fd, int* error);

}  // namespace brisklet_internal
