// SPDX-License-Identifier: MIT
#pragma once

#include <stdint.h>

// The times of the last five restarts, in nanoseconds of the monotonic clock,
// oldest first. Zero marks an empty slot; empty slots are always the last.
struct RestartHistory {
  int64_t restarts[5];
};

// Records a restart at `now` and tells whether it may go ahead: the first
// five always may; later ones only when more than 120 seconds have passed
// since the restart five before. A refused restart is recorded all the same.
bool restart_history_record(RestartHistory* history, int64_t now);

// Records a restart now, on the monotonic clock. False: the clock could not
// be read (`error` holds its errno, `allowed` is untouched and the history
// unchanged).
bool restart_allowed(RestartHistory* history, bool* allowed, int* error);

// How many of the recorded restarts lie within the 120 seconds up to `now`,
// the window in which a sixth is refused.
uint32_t restart_history_count_within(const RestartHistory* history, int64_t now);

// Whether `then` lies within the 120 seconds up to `now`.
bool restart_window_holds(int64_t then, int64_t now);
