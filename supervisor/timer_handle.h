// SPDX-License-Identifier: MIT
#pragma once

#include "eventloop/event_loop.h"

// A pure timer of the daemon, not yet registered: it never completes, and
// once `timeout` has passed without the request being renewed, the loop
// calls `on_expiry` with error 0. `request` is IO_REQ_READ, with
// IO_REQ_DEFER for a timer added from a callback that has work left to do.
inline IoHandle timer_handle(IoFailureCallback on_expiry, void* context, IoTime timeout, uint32_t request) {
  return IoHandle{.loop = nullptr,
                  .timer_later = nullptr,
                  .timer_earlier = nullptr,
                  .ready_next = nullptr,
                  .ready_prev = nullptr,
                  .on_failure = on_expiry,
                  .context = context,
                  .deadline = IoTime{0, 0},
                  .fd = -1,
                  .flags = IO_PURE_TIMER,
                  .on_complete = nullptr,
                  .buffer = nullptr,
                  .offset = -1,
                  .end = 0,
                  .cursor = 0,
                  .timeout = timeout,
                  .request = request};
}
