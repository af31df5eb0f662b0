// SPDX-License-Identifier: MIT
#pragma once

// Handles as the users inside this tree build them; not installed.

#include <stdint.h>

#include "eventloop/event_loop.h"

namespace brisklet_internal {

// A handle filled whole and not yet registered: the loop's own fields (its
// queues, the deadline, the cursor) start empty, and no position is sought.
inline IoHandle io_handle_make(IoFailureCallback on_failure, IoCompleteCallback on_complete, void* context, int fd,
                               uint32_t flags, unsigned char* buffer, uint32_t end, IoTime timeout, uint32_t request) {
  return IoHandle{.loop = nullptr,
                  .timer_later = nullptr,
                  .timer_earlier = nullptr,
                  .ready_next = nullptr,
                  .ready_prev = nullptr,
                  .on_failure = on_failure,
                  .context = context,
                  .deadline = IoTime{0, 0},
                  .fd = fd,
                  .flags = flags,
                  .on_complete = on_complete,
                  .buffer = buffer,
                  .offset = -1,
                  .end = end,
                  .cursor = 0,
                  .timeout = timeout,
                  .request = request};
}

}  // namespace brisklet_internal
