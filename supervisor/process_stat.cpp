// SPDX-License-Identifier: MIT
#include "supervisor/process_stat.h"

// The fields start after the last ')': nothing after the name can be one.
// Parent is the first field after the state, the number of threads the
// seventeenth.
bool process_stat_parse(const char* text, size_t length, ProcessStat* stat) {
  const char* end = text + length;
  const char* close = nullptr;
  for (const char* c = text; c < end; ++c)
    if (*c == ')') close = c;
  if (close == nullptr || end - close < 3) return false;
  stat->state = close[2];
  long parent = 0;
  long threads = 0;
  int field = 0;
  for (const char* c = close + 3; c < end && field < 18; ++c) {
    if (*c == ' ') {
      ++field;
    } else if (*c >= '0' && *c <= '9' && (field == 1 || field == 17)) {
      long* value = field == 1 ? &parent : &threads;
      *value = *value * 10 + (*c - '0');
    }
  }
  if (field < 18) return false;
  stat->parent = static_cast<pid_t>(parent);
  stat->threads = threads;
  return true;
}
