// SPDX-License-Identifier: MIT
#include "testsupport/descriptors.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "system/descriptor_internal.h"

using namespace brisklet_internal;

// Both functions make a descriptor with one system call and pass it to the shared wrapper, whose
// failure is returned as it stands.
bool socket_nonblocking_cloexec(int domain, int type, int protocol, int* fd, int* error) {
  *fd = socket(domain, type, protocol);
  if (*fd == -1) {
    *error = errno;
    return false;
  }
  if (!set_nonblocking_cloexec(*fd, error)) return false;
  *error = 0;
  return true;
}

bool dup_nonblocking_cloexec(int fd, int* new_fd, int* error) {
  *new_fd = dup(fd);
  if (*new_fd == -1) {
    *error = errno;
    return false;
  }
  // dup leaves close-on-exec off in the copy, whatever the original had, so it has to be set here.
  if (!set_nonblocking_cloexec(*new_fd, error)) return false;
  *error = 0;
  return true;
}
