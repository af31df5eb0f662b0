// SPDX-License-Identifier: MIT
#include "eventloop/syscall_internal.h"

#include <unistd.h>

// Closes the descriptor through sys_retry and drops the result, so callers cannot see a failure.
void close_retrying(int fd) {
  sys_retry([&] { return close(fd); });
}
