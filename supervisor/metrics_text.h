// SPDX-License-Identifier: MIT
#pragma once

// The job server's figures as a fleet's monitoring reads them: the text of
// the metrics file, in the Prometheus text format that node_exporter's
// textfile collector takes. A pure function of the record, so that the text
// can be tested without a file.

#include <stddef.h>
#include <stdint.h>

struct JobServerTally {
  int64_t supervisor_start_time;  // seconds since the Unix epoch
  int64_t job_server_start_time;  // of the last start; 0 before the first
  uint64_t starts;                // every start, the failed ones included
  uint64_t ends_by_exit;
  uint64_t ends_by_signal;
  uint64_t ends_by_start_failure;  // could not be started or executed
  uint64_t error_lines;            // lines of error output logged
  uint64_t stdout_bytes;           // standard output read and dropped
  int32_t last_exit_code;          // exit status, or 128 + signal, of the last end; -1 before the first
  bool supervisor_running;         // false in the file left at exit
  bool job_server_up;
  bool gave_up;  // restarts came too often
};

// Room for the text with every figure at its widest.
constexpr size_t METRICS_TEXT_CAPACITY = 4096;

// Writes the text and its NUL; returns its length plus one, as format_into
// does, so that a result above `capacity` tells that it was cut.
size_t metrics_text_format(const JobServerTally* tally, char* text, size_t capacity);
