// SPDX-License-Identifier: MIT
/* The record that the bench job server and the benchmark share through a
   mapped file: each job server takes the next slot when it reaches main and
   stamps the moments the benchmark measures between, so that no timing depends
   on when the benchmark itself gets to run. Times are CLOCK_MONOTONIC
   nanoseconds; 0 means "not yet". */
#ifndef BRISKLET_BENCH_SUPERVISOR_STAMPS_H
#define BRISKLET_BENCH_SUPERVISOR_STAMPS_H

#include <stdint.h>

enum { STAMP_SLOTS = 64 };

struct BenchStamps {
  uint32_t started;                   /* job servers that reached main; taken with an atomic add */
  uint32_t tree_made;                 /* processes a forking tree has made, taken with an atomic add */
  uint32_t life_ms;                   /* how long a job server in "live" mode lives */
  int64_t start_ns[STAMP_SLOTS];      /* top of main */
  int64_t exit_ns[STAMP_SLOTS];       /* just before _exit */
  int64_t work_begin_ns[STAMP_SLOTS]; /* before the first write or syslog call */
  int64_t work_end_ns[STAMP_SLOTS];   /* after the last one returned */
};

/* How the benchmark tells the job server what to do: the supervisor hands its
   own environment on unchanged, so these reach the job server through it. */
#define BENCH_ENV_MODE "BRISKLET_BENCH_MODE"
#define BENCH_ENV_STAMPS "BRISKLET_BENCH_STAMPS"
#define BENCH_ENV_AMOUNT "BRISKLET_BENCH_AMOUNT"

/* Every error-output line is this long with its newline; its text starts with
   "line " and a seven-digit sequence number. */
enum { BENCH_LINE_BYTES = 100, BENCH_LINE_DIGITS = 7 };

/* What comes before each of those lines on the supervisor's standard error
   when it has no system log. */
#define BENCH_SHOWN_PREFIX "<3>job server: "

#endif
