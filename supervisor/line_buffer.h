// SPDX-License-Identifier: MIT
#pragma once

#include <stdint.h>

// Bytes that arrive in chunks, cut into lines in place. Between chunks the
// bytes from `start` to `cursor` are the beginning of an unfinished line and
// hold no terminator (a NUL or a newline); the next chunk is received at
// `cursor`, into the room that is left: capacity minus the pending bytes.
struct LineBuffer {
  char* start;
  char* cursor;
  uint32_t capacity;
};

// A heap array of line starts inside a LineBuffer. `room` is the number of
// entries allocated: 0 whenever there is no array.
struct LineList {
  char** entries;
  uint32_t room;
};

enum LineSplit : uint32_t {
  LINE_SPLIT_DONE,
  LINE_SPLIT_NO_MEMORY,  // the list could not be grown; the chunk is left as it is
  LINE_SPLIT_FAILED,     // the list was grown and the chunk still did not fit
};

// The bytes of the unfinished line, and the room left behind them.
inline uint32_t line_buffer_pending(const LineBuffer* buffer) {
  return static_cast<uint32_t>(buffer->cursor - buffer->start);
}
inline uint32_t line_buffer_room(const LineBuffer* buffer) { return buffer->capacity - line_buffer_pending(buffer); }

// Points the buffer at its storage; whatever was pending is dropped.
void line_buffer_init(LineBuffer* buffer, char* storage, uint32_t capacity);

// Cuts the chunk of `length` bytes received at `cursor` into lines, turning
// every terminator into a NUL. `count` is the room of `list` on entry. True:
// `count` is the number of complete lines, entries 0 to count - 1 are their
// starts and entry count is the start of the unfinished tail. False: nothing
// was written beyond the room, and `count` is the number of entries needed.
// A second split of the same chunk finds the same lines.
bool line_buffer_split(LineBuffer* buffer, uint32_t length, char** list, uint32_t* count);

// Moves the unfinished tail (from entry `lines` of the list to the end of the
// chunk) to `start` and sets `cursor` behind it.
void line_buffer_compact(LineBuffer* buffer, uint32_t length, char* const* list, uint32_t lines);

// Replaces the list by one of exactly `needed` entries. False: no memory; the
// list is then empty with room 0.
bool line_list_reserve(LineList* list, uint32_t needed);

// Splits with the list's room and grows the list once when the chunk needs
// more entries. On LINE_SPLIT_DONE `lines` holds the number of complete lines.
LineSplit line_list_split(LineList* list, LineBuffer* buffer, uint32_t length, uint32_t* lines);

// Frees the array; the list is empty with room 0 afterwards.
void line_list_release(LineList* list);
