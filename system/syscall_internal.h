// SPDX-License-Identifier: MIT
#pragma once

// The two rules every system call of this project follows, each kept here
// once. Not installed: only the libraries and the daemon of this tree use it.
// - A call that fails with EINTR was cut short by a signal before it did
//   anything, and is repeated: sys_retry. The calls that must not be repeated
//   (the loop's wait, through whose EINTR stop signals arrive; wait_child)
//   call the kernel directly.
// - A call that reports failure but leaves errno 0 succeeded: sys_failed.
//   A failure without a reason gives the caller nothing to report or act on.

#include <errno.h>

// Internal to this tree: kept out of the names a program that links the
// installed libraries uses.
namespace brisklet_internal {

// Repeats `call` while it returns -1 with errno EINTR, and returns its last
// result. Inline, so that the wrapped call costs what the call costs.
template <typename Call>
inline auto sys_retry(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// True when `result` reports a failure that has a reason in errno.
inline bool sys_failed(long result) { return result == -1 && errno != 0; }

// Calls close, again while it fails with EINTR; any other failure is ignored.
void close_retrying(int fd);

}  // namespace brisklet_internal
