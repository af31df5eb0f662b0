// SPDX-License-Identifier: MIT
#pragma once

// Thin wrappers around descriptor and child-process system calls, for the
// libraries and the daemon of this tree; not installed. Each returns true on
// success and reports the failing call's errno through `error`; the caller
// reads `error` only after false. The wrappers that change a descriptor's
// flags close it when they fail, so the caller must not close it again (the
// number may already belong to someone else).

#include <sys/types.h>

#include "eventloop/syscall_internal.h"

// Adds FD_CLOEXEC. Closes `fd` on failure. Error untouched on success.
bool set_cloexec(int fd, int* error);

// Adds O_NONBLOCK and FD_CLOEXEC, keeping every other flag. Closes `fd` on
// failure. Error untouched on success.
bool set_nonblocking_cloexec(int fd, int* error);

// Adds O_NONBLOCK only. Closes `fd` on failure. Error untouched on success.
bool set_nonblocking(int fd, int* error);

// socket() followed by set_nonblocking_cloexec. Error is 0 on success.
bool socket_nonblocking_cloexec(int domain, int type, int protocol, int* fd, int* error);

// dup() followed by set_nonblocking_cloexec on the copy. Error is 0 on success.
bool dup_nonblocking_cloexec(int fd, int* new_fd, int* error);

// waitpid with __WALL added to `options`; not repeated on EINTR, so that a
// signal can end a blocking wait. `reaped` tells whether a child was reported.
// Error untouched on success.
bool wait_child(pid_t pid, int* status, int options, bool* reaped, int* error);
