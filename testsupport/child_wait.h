// SPDX-License-Identifier: MIT
#pragma once

// Waits of tests, benchmarks and the demo on their own children. Every wait
// has a deadline: a child that a broken kill left alive then fails the run in
// seconds, named, instead of hanging it until the runner's limit.

#include <sys/types.h>

#include <vector>

namespace testsupport {

// Far above any wait that a working build needs on a busy two-core machine.
constexpr int child_wait_seconds = 30;

// waitpid(pid, status, options | __WALL) that gives up `seconds` after it
// began: returns what waitpid returned, or 0 with errno ETIMEDOUT when the
// deadline came first (the child is then left as it is).
pid_t wait_child(pid_t pid, int* status, int options = 0, int seconds = child_wait_seconds);

// Reaps `pid`; one still alive at the deadline is killed and reaped, and
// `*killed` tells so. Returns the wait status (-1 when there was no such child).
int reap_or_kill(pid_t pid, bool* killed, int seconds = child_wait_seconds);

// The children of this process, grandchildren orphaned to a subreaper included.
std::vector<pid_t> children_of_this_process();

// Forks a tracer that seizes `tracee` and stops itself: until the tracer is
// killed, the tracee's end is reported to nobody and its parent cannot reap
// it, as when a debugger that traces it is stopped. Returns the tracer, a
// child of this process for the caller to kill and reap, or -1.
pid_t start_stopped_tracer(pid_t tracee);

}  // namespace testsupport
