// SPDX-License-Identifier: MIT
#include "supervisor/error_output.h"

#include <string.h>

#include "supervisor/system_log.h"

void error_output_reset(ErrorOutput* output) {
  line_buffer_init(&output->lines, output->storage, sizeof output->storage);
}

uint32_t log_error_output(ErrorOutput* output, uint32_t length) {
  LineBuffer* buffer = &output->lines;
  // A full buffer was offered no room, so this chunk is empty and cannot end
  // the line. Checked before splitting so that even without a line list the
  // block is dropped and reading goes on.
  if (line_buffer_pending(buffer) == buffer->capacity) {
    daemon_log(LOG_CRIT, "log message too long, discarding a block of it");
    buffer->cursor = buffer->start;
    return 0;
  }
  uint32_t lines = 0;
  switch (line_list_split(&output->list, buffer, length, &lines)) {
    case LINE_SPLIT_DONE:
      break;
    case LINE_SPLIT_NO_MEMORY:
      daemon_log(LOG_CRIT, "Cannot allocate list of panic strings to log");
      return 0;
    case LINE_SPLIT_FAILED:
      daemon_log(LOG_CRIT, "Unexpected string splitting error");
      return 0;
  }
  log_job_server_lines(output->list.entries, lines);
  line_buffer_compact(buffer, length, output->list.entries, lines);
  return lines;
}

uint32_t log_error_chunk(ErrorOutput* output, const unsigned char* chunk, uint32_t length) {
  LineBuffer* buffer = &output->lines;
  uint32_t used = 0;
  uint32_t lines = 0;
  while (used < length) {
    uint32_t room = line_buffer_room(buffer);
    uint32_t piece = room < length - used ? room : length - used;
    memcpy(buffer->cursor, chunk + used, piece);
    lines += log_error_output(output, piece);
    used += piece;
    // A read into a full buffer would be offered no room and come back at
    // once with nothing, dropping the block before anything else happens.
    if (line_buffer_room(buffer) == 0) log_error_output(output, 0);
  }
  return lines;
}

uint32_t flush_partial_message(ErrorOutput* output) {
  LineBuffer* buffer = &output->lines;
  uint32_t pending = line_buffer_pending(buffer);
  if (pending == 0) return 0;
  if (pending == buffer->capacity) {
    daemon_log(LOG_CRIT, "log message too long, discarding a block of it");
    return 0;
  }
  *buffer->cursor = '\0';
  daemon_log(LOG_CRIT, "Partial error message: %s", buffer->start);
  return 1;
}

void free_line_list(ErrorOutput* output) { line_list_release(&output->list); }
