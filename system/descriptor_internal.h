// SPDX-License-Identifier: MIT
#pragma once

// Thin wrappers around descriptor system calls, for the libraries and the
// daemon of this tree; not installed. Each returns true on
// success and reports the failing call's errno through `error`; the caller
// reads `error` only after false. The wrappers that change a descriptor's
// flags close it when they fail, so the caller must not close it again (the
// number may already belong to someone else).

#include <stddef.h>

#include "system/syscall_internal.h"

// Internal to this tree: kept out of the names a program that links the
// installed libraries uses.
namespace brisklet_internal {

// Adds FD_CLOEXEC. Closes `fd` on failure. Error untouched on success.
bool set_cloexec(int fd, int* error);

// Adds O_NONBLOCK and FD_CLOEXEC, keeping every other flag. Closes `fd` on
// failure. Error untouched on success.
bool set_nonblocking_cloexec(int fd, int* error);

// Adds O_NONBLOCK only. Closes `fd` on failure. Error untouched on success.
bool set_nonblocking(int fd, int* error);

// Writes all `length` bytes, going on after a short write. A write that takes
// nothing fails with ENOSPC: repeating it would never end. Error untouched on
// success.
bool write_all(int fd, const char* text, size_t length, int* error);

}  // namespace brisklet_internal
