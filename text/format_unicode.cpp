#include "text/format_unicode.h"

#include <string.h>

namespace {

inline bool is_high_surrogate(uint16_t unit) { return (unit & 0xFC00) == 0xD800; }

inline int32_t combine_surrogates(uint16_t high, uint16_t low) {
  return static_cast<int32_t>((static_cast<uint32_t>(high & 0x3FF) << 10 | (low & 0x3FF)) +
                              0x10000);
}

// Stores the bytes of one encoded character that still fit below capacity,
// so that a character straddling the capacity keeps its leading bytes.
inline size_t put_bytes(char *destination, size_t capacity, size_t count, const char *bytes,
                        uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (count + i < capacity) {
      destination[count + i] = bytes[i];
    }
  }
  return count + n;
}

inline size_t put_code_point(char *destination, size_t capacity, size_t count,
                             int32_t code_point) {
  char bytes[4];
  uint32_t n;
  code_point_to_utf8(bytes, &n, code_point);
  return put_bytes(destination, capacity, count, bytes, n);
}

// Runs of ASCII units are by far the commonest 16-bit text, and each of them
// is one byte of output: they are copied straight, without the encoder.
// Returns the new count; *position advances past the run.
inline size_t put_ascii_run(const uint16_t *units, size_t *position, size_t end,
                            char *destination, size_t capacity, size_t count) {
  size_t i = *position;
  while (i < end && count < capacity && units[i] - 1u < 0x7Fu) {
    destination[count++] = static_cast<char>(units[i++]);
  }
  while (i < end && units[i] - 1u < 0x7Fu) {
    ++count;
    ++i;
  }
  *position = i;
  return count;
}

}  // namespace

int32_t utf16_to_code_point(uint16_t first, uint16_t second, uint32_t *units_used) {
  if (!is_high_surrogate(first)) {
    *units_used = 1;
    return first;
  }
  if (second == 0) {
    *units_used = 1;
    return 0xFFFD;
  }
  *units_used = 2;
  return combine_surrogates(first, second);
}

void code_point_to_utf8(char *destination, uint32_t *byte_count, int32_t code_point) {
  int32_t c = code_point;
  if (c < 0x80) {
    destination[0] = static_cast<char>(c & 0xFF);
    *byte_count = 1;
  } else if (c < 0x800) {
    destination[0] = static_cast<char>(0xC0 | (c >> 6));
    destination[1] = static_cast<char>(0x80 | (c & 0x3F));
    *byte_count = 2;
  } else if (c < 0x10000) {
    destination[0] = static_cast<char>(0xE0 | (c >> 12));
    destination[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    destination[2] = static_cast<char>(0x80 | (c & 0x3F));
    *byte_count = 3;
  } else {
    destination[0] = static_cast<char>((0xF0 | (c >> 18)) & 0xFF);
    destination[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    destination[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    destination[3] = static_cast<char>(0x80 | (c & 0x3F));
    *byte_count = 4;
  }
}

size_t format_char_span(const void *value, char *destination, size_t capacity) {
  const ByteSpan *span = static_cast<const ByteSpan *>(value);
  if (span->count == 0) {
    return 0;
  }
  const void *nul = memchr(span->bytes, 0, span->count);
  size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) -
                                                       span->bytes)
                                 : span->count;
  if (capacity > 0) {
    memcpy(destination, span->bytes, length < capacity ? length : capacity);
  }
  return length;
}

size_t format_utf16(const void *value, char *destination, size_t capacity) {
  const uint16_t *units = static_cast<const uint16_t *>(value);
  size_t count = 0;
  size_t i = 0;
  for (;;) {
    count = put_ascii_run(units, &i, SIZE_MAX, destination, capacity, count);
    uint16_t unit = units[i];
    if (unit == 0) {
      return count;
    }
    uint32_t used;
    int32_t code_point = utf16_to_code_point(unit, units[i + 1], &used);
    count = put_code_point(destination, capacity, count, code_point);
    i += used;
  }
}

size_t format_utf16_span(const void *value, char *destination, size_t capacity) {
  const Utf16Span *span = static_cast<const Utf16Span *>(value);
  const uint16_t *units = span->units;
  size_t end = span->count;
  size_t count = 0;
  size_t i = 0;
  for (;;) {
    count = put_ascii_run(units, &i, end, destination, capacity, count);
    if (i >= end || units[i] == 0) {
      return count;
    }
    uint16_t next = i + 1 < end ? units[i + 1] : 0;
    uint32_t used;
    int32_t code_point = utf16_to_code_point(units[i], next, &used);
    count = put_code_point(destination, capacity, count, code_point);
    i += used;
  }
}

size_t format_utf32(const void *value, char *destination, size_t capacity) {
  const int32_t *code_points = static_cast<const int32_t *>(value);
  size_t count = 0;
  for (size_t i = 0; code_points[i] != 0; ++i) {
    count = put_code_point(destination, capacity, count, code_points[i]);
  }
  return count;
}
