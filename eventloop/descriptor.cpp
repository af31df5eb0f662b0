// SPDX-License-Identifier: MIT
#include "eventloop/descriptor_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Closes `fd` keeping the errno of the call that failed, and reports it.
bool fail_closing(int fd, int* error) {
  *error = errno;
  // Must follow the copy of errno above, since closing can change it.
  close_retrying(fd);
  return false;
}

int fcntl_retrying(int fd, int command, int argument) {
  return sys_retry([&] { return fcntl(fd, command, argument); });
}

}  // namespace

bool set_cloexec(int fd, int* error) {
  // Reads the flags first because F_SETFD replaces the whole set.
  int flags = fcntl_retrying(fd, F_GETFD, 0);
  if (flags == -1) return fail_closing(fd, error);
  if (fcntl_retrying(fd, F_SETFD, flags | FD_CLOEXEC) == -1) return fail_closing(fd, error);
  return true;
}

bool set_nonblocking(int fd, int* error) {
  int status = fcntl_retrying(fd, F_GETFL, 0);
  if (status == -1) return fail_closing(fd, error);
  if (fcntl_retrying(fd, F_SETFL, status | O_NONBLOCK) == -1) return fail_closing(fd, error);
  return true;
}

bool set_nonblocking_cloexec(int fd, int* error) {
  // On failure the descriptor is closed already, so set_cloexec must not touch its number.
  if (!set_nonblocking(fd, error)) return false;
  return set_cloexec(fd, error);
}

bool socket_nonblocking_cloexec(int domain, int type, int protocol, int* fd, int* error) {
  *fd = socket(domain, type, protocol);
  if (*fd == -1) {
    *error = errno;
    return false;
  }
  // After a failure here *fd still holds the number of the closed socket; the caller must not use
  // it.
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
  // A copy made by dup starts without FD_CLOEXEC, but it shares its file status flags with the
  // original, so O_NONBLOCK takes effect on `fd` as well.
  if (!set_nonblocking_cloexec(*new_fd, error)) return false;
  *error = 0;
  return true;
}

bool wait_child(pid_t pid, int* status, int options, bool* reaped, int* error) {
  // With WNOHANG, a result of 0 means that children exist but none has changed state: the call
  // succeeds with `reaped` false.
  pid_t result = waitpid(pid, status, options | __WALL);
  if (result == -1) {
    *error = errno;
    // `reaped` is not written on this path, so it means something only after true.
    return false;
  }
  *reaped = result != 0;
  return true;
}
