// SPDX-License-Identifier: MIT
#pragma once

#include "eventloop/event_loop.h"
#include "eventloop/handle_internal.h"

// A pure timer of the daemon, not yet registered: it never completes, and
// once `timeout` has passed without the request being renewed, the loop
// calls `on_expiry` with error 0. `request` is IO_REQ_READ, with
// IO_REQ_DEFER for a timer added from a callback that has work left to do.
inline IoHandle timer_handle(IoFailureCallback on_expiry, void* context, IoTime timeout, uint32_t request) {
  return brisklet_internal::io_handle_make(on_expiry, nullptr, context, -1, IO_PURE_TIMER, nullptr, 0, timeout,
                                           request);
}
