// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/wait.h>

#include "process/process_internal.h"

using namespace brisklet_internal;

// One waitpid serves both the blocking and the WNOHANG reaps: a child still running gives true
// with `reaped` false.
bool brisklet_internal::wait_child(pid_t pid, int* status, int options, bool* reaped, int* error) {
  pid_t result = waitpid(pid, status, options | __WALL);
  if (result == -1) {
    *error = errno;
    return false;
  }
  *reaped = result != 0;
  return true;
}
