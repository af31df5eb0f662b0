// SPDX-License-Identifier: MIT
#pragma once

// A stopped job server that could not be reaped at once: killed, but still
// in an uninterruptible sleep, or ended with a stopped tracer holding its end
// back from us. Nothing may start in its place until it is reaped, and a
// blocking wait would leave the supervisor deaf to signals and silent to the
// watchdog for as long as the kernel likes. The supervisor goes on in its
// loop instead, and looks again at every SIGCHLD and, should none come, from
// a timer that backs off.

#include <stdint.h>

#include "eventloop/event_loop.h"

// What the stop that could not reap was for.
enum AfterReap : uint8_t {
  AFTER_REAP_NOTHING,  // no reap is awaited
  AFTER_REAP_RESTART,  // the next job server starts once this one is reaped
  AFTER_REAP_LEAVE,    // the run ends once it is reaped, or after a few seconds
};

struct JobServerReap {
  AfterReap after;
  bool timer_registered;
  int64_t deadline;  // AFTER_REAP_LEAVE: on the monotonic clock, in nanoseconds
  void (*look)(EventLoop* loop);
  IoHandle timer;
};

// Waits for the reap, with a timer that calls `look` with the loop. A
// leave waits a few seconds at most: the caller's `look` asks
// job_server_reap_expired.
void job_server_reap_await(JobServerReap* reap, EventLoop* loop, AfterReap after, void (*look)(EventLoop*));

// The next look of the timer, later than the last.
void job_server_reap_back_off(JobServerReap* reap);

// A leave has waited as long as it may.
bool job_server_reap_expired(const JobServerReap* reap);

// The reap came, or is given up: no more looks.
void job_server_reap_end(JobServerReap* reap);

// After a failed run of the loop: the timer is in no loop any more.
void job_server_reap_forget(JobServerReap* reap);
