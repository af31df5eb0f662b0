// SPDX-License-Identifier: MIT
#include <errno.h>
#include <unistd.h>

#include "eventloop/event_loop.h"
#include "system/syscall_internal.h"

using namespace brisklet_internal;

namespace {

// Later attempts of a positioned request that moved some bytes go on where the
// earlier ones stopped, since the bytes they move are those from `cursor`.
bool seek_to_position(const IoHandle* handle, int* error) {
  off64_t position = handle->offset + handle->cursor;
  if (sys_retry([&] { return lseek64(handle->fd, position, SEEK_SET); }) == -1) {
    *error = errno;
    return false;
  }
  return true;
}

uint32_t bytes_left(const IoHandle* handle) { return handle->end > handle->cursor ? handle->end - handle->cursor : 0; }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool attempt_read(IoHandle* handle, TransferResult* result, int* error) {
  uint32_t asked = bytes_left(handle);
  ssize_t count = sys_retry([&] { return read(handle->fd, handle->buffer + handle->cursor, asked); });
  if (count == -1) {
    if (would_block(errno)) {
      *result = TRANSFER_PENDING;
      return true;
    }
    *error = errno;
    return false;
  }
  if (static_cast<uint32_t>(count) == asked) {
    handle->cursor = handle->end;
    *result = TRANSFER_COMPLETE;
    return true;
  }
  handle->cursor += static_cast<uint32_t>(count);
  // Without readiness events a short read cannot be told from a writer that
  // paused, and after a hang-up nothing more can come: both end the stream.
  bool stream_ended = count == 0 || (handle->flags & IO_POLLABLE) == 0 || (handle->flags & IO_HANGUP) != 0;
  if (stream_ended) {
    handle->flags |= IO_END;
    *result = TRANSFER_COMPLETE;
  } else {
    *result = (handle->request & IO_REQ_PARTIAL) ? TRANSFER_COMPLETE : TRANSFER_CONTINUE;
  }
  return true;
}

bool attempt_write(IoHandle* handle, TransferResult* result, int* error) {
  uint32_t asked = bytes_left(handle);
  ssize_t count = sys_retry([&] { return write(handle->fd, handle->buffer + handle->cursor, asked); });
  if (count == -1) {
    if (would_block(errno)) {
      *result = TRANSFER_PENDING;
      return true;
    }
    if (errno == EPIPE) {
      // The reader has gone: the writer learns from `cursor` how much arrived.
      handle->flags |= IO_END;
      *result = TRANSFER_COMPLETE;
      return true;
    }
    *error = errno;
    return false;
  }
  if (static_cast<uint32_t>(count) == asked) {
    handle->cursor = handle->end;
    *result = TRANSFER_COMPLETE;
    return true;
  }
  handle->cursor += static_cast<uint32_t>(count);
  *result = (handle->request & IO_REQ_PARTIAL) ? TRANSFER_COMPLETE : TRANSFER_CONTINUE;
  return true;
}

bool attempt_pure_timer(IoHandle* handle, TransferResult* result) {
  if (handle->timeout.seconds != 0 || handle->timeout.nanoseconds != 0) {
    *result = TRANSFER_PENDING;
    return true;
  }
  handle->cursor = handle->end;
  *result = TRANSFER_COMPLETE;
  return true;
}

}  // namespace

bool io_handle_transfer(IoHandle* handle, TransferResult* result, int* error) {
  if (handle->flags & IO_PURE_TIMER) return attempt_pure_timer(handle, result);
  if ((handle->flags & IO_POSITIONED) && handle->offset != -1 && !seek_to_position(handle, error)) return false;
  switch (handle->request & IO_REQ_CODE_MASK) {
    case IO_REQ_READ:
      return attempt_read(handle, result, error);
    case IO_REQ_WRITE:
      return attempt_write(handle, result, error);
    case IO_REQ_WAIT:
      // IO_REQ_WAITED arms no timer, and the next readiness event, of either
      // direction, queues the handle because the field is not zero.
      handle->request = IO_REQ_WAITED;
      *result = TRANSFER_PENDING;
      return true;
    case IO_REQ_WAITED:
      *result = TRANSFER_COMPLETE;
      return true;
    default:
      *result = TRANSFER_PENDING;
      return true;
  }
}
