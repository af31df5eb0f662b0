// SPDX-License-Identifier: MIT
#include "supervisor/restart_history.h"

#include <errno.h>
#include <time.h>

#include "system/syscall_internal.h"

using namespace brisklet_internal;

namespace {

// Limits how often restarts may follow one another: a sliding record of five times fills from the
// front, and once it is full each new time pushes out the oldest, whose age decides the answer.
constexpr int64_t RESTART_WINDOW_NANOSECONDS = 120LL * 1000 * 1000 * 1000;
constexpr int RESTART_SLOTS = 5;

}  // namespace

bool restart_history_record(RestartHistory* history, int64_t now) {
  for (int slot = 0; slot < RESTART_SLOTS; ++slot) {
    if (history->restarts[slot] == 0) {
      history->restarts[slot] = now;
      return true;
    }
  }
  // Judged before the shift overwrites slot 0. With restarts at 10, 20, 30, 40 and 50 s, one at
  // 130 s is refused (130 - 10 is exactly 120); the next, at 141 s, is measured against 20 and
  // allowed.
  bool allowed = !restart_window_holds(history->restarts[0], now);
  for (int slot = 1; slot < RESTART_SLOTS; ++slot) history->restarts[slot - 1] = history->restarts[slot];
  history->restarts[RESTART_SLOTS - 1] = now;
  return allowed;
}

bool restart_allowed(RestartHistory* history, bool* allowed, int* error) {
  timespec now;
  if (sys_failed(clock_gettime(CLOCK_MONOTONIC, &now))) {
    *error = errno;
    return false;
  }
  *error = 0;
  int64_t nanoseconds = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  *allowed = restart_history_record(history, nanoseconds);
  return true;
}

bool restart_window_holds(int64_t then, int64_t now) { return now - then <= RESTART_WINDOW_NANOSECONDS; }

uint32_t restart_history_count_within(const RestartHistory* history, int64_t now) {
  uint32_t count = 0;
  for (int slot = 0; slot < RESTART_SLOTS; ++slot) {
    int64_t restart = history->restarts[slot];
    // Without the zero test, empty slots would count as restarts while the clock itself reads 120
    // seconds or less.
    if (restart != 0 && restart_window_holds(restart, now)) ++count;
  }
  return count;
}
