// SPDX-License-Identifier: MIT
#include "supervisor/job_server_reap.h"

#include <time.h>

#include "supervisor/timer_handle.h"

namespace {

// A stop signal is honoured within this time, whatever holds the job server.
constexpr int64_t leave_patience_ns = 2000000000;
// The first look comes at once after a SIGCHLD, so the timer is only for a
// SIGCHLD that never comes (no descendant watch): it starts short, for a job
// server that is merely still dying, and backs off to this.
constexpr IoTime first_look = {0, 1000000};
constexpr IoTime longest_interval = {1, 0};

int64_t now_ns() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

IoTime doubled(IoTime interval) {
  int64_t ns = (static_cast<int64_t>(interval.seconds) * 1000000000 + interval.nanoseconds) * 2;
  if (ns >= static_cast<int64_t>(longest_interval.seconds) * 1000000000) return longest_interval;
  return IoTime{static_cast<int32_t>(ns / 1000000000), static_cast<int32_t>(ns % 1000000000)};
}

void timer_expired(IoHandle* handle, int) {
  JobServerReap* reap = static_cast<JobServerReap*>(handle->context);
  reap->look(handle->loop);
}

}  // namespace

void job_server_reap_await(JobServerReap* reap, EventLoop* loop, AfterReap after, void (*look)(EventLoop*)) {
  reap->after = after;
  reap->deadline = after == AFTER_REAP_LEAVE ? now_ns() + leave_patience_ns : 0;
  if (reap->timer_registered) return;
  reap->look = look;
  // Deferred: the callers have work left to do after this.
  reap->timer = timer_handle(timer_expired, reap, first_look, IO_REQ_READ | IO_REQ_DEFER);
  int error = 0;
  event_loop_add(loop, &reap->timer, &error);
  reap->timer_registered = true;
}

void job_server_reap_back_off(JobServerReap* reap) {
  if (!reap->timer_registered) return;
  reap->timer.timeout = doubled(reap->timer.timeout);
  reap->timer.request = IO_REQ_READ;
  int error = 0;
  // A pure timer with a timeout never completes at once, so this returns.
  io_handle_request(&reap->timer, &error);
}

bool job_server_reap_expired(const JobServerReap* reap) {
  return reap->after == AFTER_REAP_LEAVE && now_ns() >= reap->deadline;
}

void job_server_reap_end(JobServerReap* reap) {
  reap->after = AFTER_REAP_NOTHING;
  if (!reap->timer_registered) return;
  io_handle_remove(&reap->timer);
  reap->timer_registered = false;
}

void job_server_reap_forget(JobServerReap* reap) {
  reap->after = AFTER_REAP_NOTHING;
  reap->timer_registered = false;
}
