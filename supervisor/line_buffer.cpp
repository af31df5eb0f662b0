#include "supervisor/line_buffer.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

char error_buffer[4096];
LineBuffer error_lines = {error_buffer, error_buffer, sizeof error_buffer};

namespace {

LineList line_list;

bool is_terminator(char byte) { return byte == '\0' || byte == '\n'; }

uint32_t pending_bytes(const LineBuffer* buffer) {
  return static_cast<uint32_t>(buffer->cursor - buffer->start);
}

uint32_t room_left(const LineBuffer* buffer) { return buffer->capacity - pending_bytes(buffer); }

}  // namespace

void line_buffer_init(LineBuffer* buffer, char* storage, uint32_t capacity) {
  buffer->start = storage;
  buffer->cursor = storage;
  buffer->capacity = capacity;
}

bool line_buffer_split(LineBuffer* buffer, uint32_t length, char** list, uint32_t* count) {
  uint32_t room = *count;
  bool fits = room > 0;
  if (fits) list[0] = buffer->start;
  uint32_t lines = 0;
  for (uint32_t k = 0; k < length; ++k) {
    char* byte = buffer->cursor + k;
    if (!is_terminator(*byte)) continue;
    // A terminator right behind another one of this chunk (already a NUL)
    // ends no further line, so a second split counts the same lines.
    if (k == 0 || byte[-1] != '\0') ++lines;
    *byte = '\0';
    if (lines < room)
      list[lines] = byte + 1;
    else
      fits = false;
  }
  *count = fits ? lines : lines + 1;
  return fits;
}

void line_buffer_compact(LineBuffer* buffer, uint32_t length, char* const* list, uint32_t lines) {
  char* tail = list[lines];
  size_t tail_length = static_cast<size_t>(buffer->cursor + length - tail);
  memmove(buffer->start, tail, tail_length);
  buffer->cursor = buffer->start + tail_length;
}

bool line_list_reserve(LineList* list, uint32_t needed) {
  line_list_release(list);
  char** entries = static_cast<char**>(malloc(static_cast<size_t>(needed) * sizeof(char*)));
  if (entries == nullptr) return false;
  list->entries = entries;
  list->room = needed;
  return true;
}

LineSplit line_list_split(LineList* list, LineBuffer* buffer, uint32_t length, uint32_t* lines) {
  uint32_t count = list->room;
  if (line_buffer_split(buffer, length, list->entries, &count)) {
    *lines = count;
    return LINE_SPLIT_DONE;
  }
  if (!line_list_reserve(list, count)) return LINE_SPLIT_NO_MEMORY;
  count = list->room;
  if (!line_buffer_split(buffer, length, list->entries, &count)) return LINE_SPLIT_FAILED;
  *lines = count;
  return LINE_SPLIT_DONE;
}

void line_list_release(LineList* list) {
  free(list->entries);
  list->entries = nullptr;
  list->room = 0;
}

void log_error_output(uint32_t length) {
  LineBuffer* buffer = &error_lines;
  // A full buffer was offered no room, so this chunk is empty and cannot end
  // the line. Checked before splitting so that even without a line list the
  // block is dropped and reading goes on.
  if (pending_bytes(buffer) == buffer->capacity) {
    syslog(LOG_CRIT, "log message too long, discarding a block of it");
    buffer->cursor = buffer->start;
    return;
  }
  uint32_t lines = 0;
  switch (line_list_split(&line_list, buffer, length, &lines)) {
    case LINE_SPLIT_DONE:
      break;
    case LINE_SPLIT_NO_MEMORY:
      syslog(LOG_CRIT, "Cannot allocate list of panic strings to log");
      return;
    case LINE_SPLIT_FAILED:
      syslog(LOG_CRIT, "Unexpected string splitting error");
      return;
  }
  for (uint32_t i = 0; i < lines; ++i) syslog(LOG_ERR, "%s", line_list.entries[i]);
  line_buffer_compact(buffer, length, line_list.entries, lines);
}

void log_error_chunk(const unsigned char* chunk, uint32_t length) {
  LineBuffer* buffer = &error_lines;
  uint32_t used = 0;
  while (used < length) {
    uint32_t piece = room_left(buffer) < length - used ? room_left(buffer) : length - used;
    memcpy(buffer->cursor, chunk + used, piece);
    log_error_output(piece);
    used += piece;
    // A read into a full buffer would be offered no room and come back at
    // once with nothing, dropping the block before anything else happens.
    if (room_left(buffer) == 0) log_error_output(0);
  }
}

void flush_partial_message() {
  LineBuffer* buffer = &error_lines;
  uint32_t pending = pending_bytes(buffer);
  if (pending == 0) return;
  if (pending == buffer->capacity) {
    syslog(LOG_CRIT, "log message too long, discarding a block of it");
    return;
  }
  *buffer->cursor = '\0';
  syslog(LOG_CRIT, "Partial error message: %s", buffer->start);
}

void free_line_list() { line_list_release(&line_list); }
