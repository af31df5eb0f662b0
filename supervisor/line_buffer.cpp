// SPDX-License-Identifier: MIT
#include "supervisor/line_buffer.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Cuts received chunks into lines in place: terminators become NULs and a list records where lines
// start. line_list_split tries the list's present room first and, when that is short, grows it to
// the reported need and splits the same bytes again. Splitting leaves `cursor` where it was, so
// line_buffer_compact has to run before the next chunk is received.
bool is_terminator(char byte) { return byte == '\0' || byte == '\n'; }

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
    // A terminator directly behind another overwrites the same entry: in "a\n\nb" entry 1 is first
    // offset 2, then 3. One line thus needs two entries; with room 1 the count comes back as 2.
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
  // The two ranges may overlap, hence memmove. An empty tail puts `cursor` back at `start`.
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
  // The old entries are freed, not copied: the second split writes them all anew.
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
