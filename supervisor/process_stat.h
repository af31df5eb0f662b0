// SPDX-License-Identifier: MIT
#pragma once

// What the walk over a job server's descendants needs of a process's
// /proc/PID/stat: a pure function of the text, so that names that would
// mislead a careless reading can be tried without such a process.

#include <stddef.h>
#include <sys/types.h>

struct ProcessStat {
  char state;  // 'T' stopped, 't' stopped by a tracer, 'Z' ended, ...
  pid_t parent;
  long threads;
};

// False when the text does not have the fields the walk reads. The name in
// parentheses is chosen by the process itself and may hold blanks,
// parentheses and digits.
bool process_stat_parse(const char* text, size_t length, ProcessStat* stat);
