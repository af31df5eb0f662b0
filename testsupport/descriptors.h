// SPDX-License-Identifier: MIT
#pragma once

// Descriptors as the tests and benchmarks make them for the event loop:
// non-blocking and close-on-exec, through the libraries' own wrapper, so
// that a failure of that wrapper shows here as the libraries would see it.

// socket() followed by set_nonblocking_cloexec. Error is 0 on success.
bool socket_nonblocking_cloexec(int domain, int type, int protocol, int* fd, int* error);

// dup() followed by set_nonblocking_cloexec on the copy. Error is 0 on success.
bool dup_nonblocking_cloexec(int fd, int* new_fd, int* error);
