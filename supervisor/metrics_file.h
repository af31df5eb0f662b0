// SPDX-License-Identifier: MIT
#pragma once

// The metrics file: the text of metrics_text.h, replaced whole at every
// change, so that a reader (node_exporter's textfile collector) sees either
// the old file or the new one, never a part. It is written in a temporary
// file beside it and renamed over it.

#include <stdint.h>
#include <sys/types.h>

#include "eventloop/event_loop.h"
#include "supervisor/metrics_text.h"

// The steps of a write; each way of failing is logged once.
enum MetricsFileStep : uint32_t {
  METRICS_FILE_CREATE,
  METRICS_FILE_WRITE,
  METRICS_FILE_RENAME,
  METRICS_FILE_STEPS,
};

struct MetricsFile {
  bool enabled;
  const char* path;  // the command line's, static for the run
  // Beside the file, named after it and random bytes drawn anew for each
  // file: another user of the directory cannot plant anything at a name
  // before it is used. Never ends in ".prom", so that the collector never
  // reads it half written.
  char temporary[1100];
  size_t temporary_stem;  // the length of its part up to the random bytes
  char text[METRICS_TEXT_CAPACITY];
  // The error of the last failure logged at each step, 0 for none: the same
  // failure again is not logged again until a write has succeeded.
  int logged_error[METRICS_FILE_STEPS];
  // Something has changed since the last write that a timer is to write:
  // a restart, within 0.1 seconds, or error lines and output bytes, within
  // 10; or the last write failed, and it is tried again within 10. The timer
  // is in the loop only while there is something to write, so that a quiet
  // job server costs no system call once the file is written.
  bool unwritten;
  bool timer_registered;
  IoHandle timer;
};

// `path` empty: no metrics file, and every later call does nothing.
void metrics_file_open(MetricsFile* file, const char* path);

// Replaces the file with the tally's text. A failure is logged and leaves
// the text unwritten, for the timer to try again within 10 seconds (a write
// that failed before the loop ran, once metrics_file_retry_timer has brought
// the timer into it); the writes at give-up and at exit get no later chance.
void metrics_file_write(MetricsFile* file, const JobServerTally* tally);

// The job server was started or ended. Without a loop (before it runs) the
// file is written at once; with one, within 0.1 seconds, so that the write
// never holds up a job server that was just started.
void metrics_file_note_change(MetricsFile* file, EventLoop* loop, const JobServerTally* tally);

// Output has come: written within 10 seconds. The timer's expiry writes the
// tally of the Supervisor that the loop belongs to.
void metrics_file_note_output(MetricsFile* file, EventLoop* loop);

// The timer of a write that failed before the loop ran, for the handles of
// event_loop_run; null when there is none.
IoHandle* metrics_file_retry_timer(MetricsFile* file);

// Takes the timer out of the loop, so that the run can end.
void metrics_file_stop_timer(MetricsFile* file);

// After a failed run of the loop: the timer is in no loop any more.
void metrics_file_forget_timer(MetricsFile* file);
