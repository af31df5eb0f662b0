// SPDX-License-Identifier: MIT
#include "system/descriptor_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

using namespace brisklet_internal;

namespace {

// Closes `fd` keeping the errno of the call that failed, and reports it.
bool fail_closing(int fd, int* error) {
  *error = errno;
  close_retrying(fd);
  return false;
}

// The F_GETFD and F_GETFL callers pass 0 as `argument`, since those commands ignore it.
int fcntl_retrying(int fd, int command, int argument) {
  return sys_retry([&] { return fcntl(fd, command, argument); });
}

}  // namespace

bool brisklet_internal::set_cloexec(int fd, int* error) {
  int flags = fcntl_retrying(fd, F_GETFD, 0);
  if (flags == -1) return fail_closing(fd, error);
  if (fcntl_retrying(fd, F_SETFD, flags | FD_CLOEXEC) == -1) return fail_closing(fd, error);
  return true;
}

bool brisklet_internal::set_nonblocking(int fd, int* error) {
  int status = fcntl_retrying(fd, F_GETFL, 0);
  if (status == -1) return fail_closing(fd, error);
  // F_SETFL replaces the status flags, so the ones just read go back in with O_NONBLOCK.
  if (fcntl_retrying(fd, F_SETFL, status | O_NONBLOCK) == -1) return fail_closing(fd, error);
  return true;
}

bool brisklet_internal::set_nonblocking_cloexec(int fd, int* error) {
  // `fd` is already closed here, so going on would change flags on a number that may have been
  // reused.
  if (!set_nonblocking(fd, error)) return false;
  return set_cloexec(fd, error);
}

bool brisklet_internal::write_all(int fd, const char* text, size_t length, int* error) {
  while (length > 0) {
    ssize_t written = sys_retry([&] { return write(fd, text, length); });
    // Earlier rounds may have written part of the text, and the caller is not told how much.
    if (written < 0) {
      *error = errno;
      return false;
    }
    if (written == 0) {
      *error = ENOSPC;
      return false;
    }
    // If 4 of 10 bytes went out, the next round writes 6 from offset 4.
    text += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}
