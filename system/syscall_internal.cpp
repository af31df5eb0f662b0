// SPDX-License-Identifier: MIT
#include "system/syscall_internal.h"

#include <unistd.h>

using namespace brisklet_internal;

void brisklet_internal::close_retrying(int fd) {
  // A failing close overwrites errno, so save it before calling this.
  sys_retry([&] { return close(fd); });
}
