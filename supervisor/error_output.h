// SPDX-License-Identifier: MIT
#pragma once

#include <stdint.h>

#include "supervisor/line_buffer.h"

// The job server's error output on its way to the system log: one buffer,
// shared by the panic file at start-up and the job server's error output
// afterwards, never at the same time, and the list of line starts that its
// chunks are cut into.
struct ErrorOutput {
  char storage[4096];
  LineBuffer lines;
  LineList list;
};

// Points the buffer at its storage; whatever was pending is dropped.
void error_output_reset(ErrorOutput* output);

// Logs each complete line of the `length` bytes just received at the cursor of
// the buffer at LOG_ERR and keeps the unfinished rest. When the pending bytes
// fill the whole buffer, they are dropped with a message instead. Returns the
// number of lines logged.
uint32_t log_error_output(ErrorOutput* output, uint32_t length);

// Logs `length` bytes that were read elsewhere exactly as log_error_output
// logs them when each read takes all the room the buffer has left: the same
// blocks of a long line are dropped, at the same moments, and the same empty
// lines logged. Returns the number of lines logged.
uint32_t log_error_chunk(ErrorOutput* output, const unsigned char* chunk, uint32_t length);

// The input has ended: logs what is pending as a partial message. Returns 1
// when a line was logged, else 0.
uint32_t flush_partial_message(ErrorOutput* output);

// Frees the line list at exit.
void free_line_list(ErrorOutput* output);
