// SPDX-License-Identifier: MIT
#include "text/format_unicode.h"

#include <string.h>

namespace {

inline bool is_high_surrogate(uint32_t unit) { return (unit & 0xFC00) == 0xD800; }

inline int32_t decode_utf16(uint16_t first, uint16_t second, uint32_t* units_used) {
  if (!is_high_surrogate(first)) {
    *units_used = 1;
    return first;
  }
  if (second == 0) {
    *units_used = 1;
    return 0xFFFD;
  }
  *units_used = 2;
  return static_cast<int32_t>(((static_cast<uint32_t>(first) & 0x3FF) << 10 | (static_cast<uint32_t>(second) & 0x3FF)) +
                              0x10000);
}

// The comparisons are signed on purpose: a negative value is not rejected but
// becomes one byte, its low eight bits.
inline uint32_t encode_utf8(unsigned char* out, int32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c & 0xFF);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>((0xF0 | (c >> 18)) & 0xFF);
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

inline uint32_t utf8_length(int32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Near the capacity a character goes through scratch, and only its bytes
// below the capacity are stored: one straddling the capacity keeps its
// leading bytes. Past the capacity characters are only counted.
inline size_t put_code_point_carefully(char* destination, size_t capacity, size_t count, int32_t c) {
  if (count >= capacity) {
    return count + utf8_length(c);
  }
  unsigned char bytes[4];
  uint32_t n = encode_utf8(bytes, c);
  size_t room = capacity - count;
  memcpy(destination + count, bytes, n < room ? n : room);
  return count + n;
}

// Copies units 1 to 0x7F, one byte each, while there is room and the run
// lasts; returns the new count and leaves *position after the run.
inline size_t put_ascii_run(const uint16_t* units, size_t* position, size_t end, unsigned char* out, size_t capacity,
                            size_t count) {
  size_t first = *position;
  size_t room = capacity - count;
  size_t last = end - first < room ? end : first + room;
  const uint16_t* from = units + first;
  unsigned char* to = out + count;
  size_t n = 0;
  while (n < last - first && from[n] - 1u < 0x7Fu) {
    to[n] = static_cast<unsigned char>(from[n]);
    ++n;
  }
  *position = first + n;
  return count + n;
}

// Reads 16-bit text that ends at its first unit 0 or at end, whichever comes
// first (SIZE_MAX for NUL-terminated text); a high surrogate's partner must
// lie before end. While four bytes of room are left, every character goes
// straight to the destination, since none needs more; ASCII, the commonest
// case by far, is one store per unit there.
size_t encode_utf16(const uint16_t* units, size_t end, char* destination, size_t capacity) {
  unsigned char* out = reinterpret_cast<unsigned char*>(destination);
  size_t count = 0;
  size_t i = 0;
  uint32_t used;
  while (capacity - count >= 4) {
    if (i >= end || units[i] == 0) {
      return count;
    }
    uint16_t u = units[i];
    if (u < 0x80) {
      count = put_ascii_run(units, &i, end, out, capacity, count);
      continue;
    }
    if (u < 0x800) {
      out[count] = static_cast<unsigned char>(0xC0 | (u >> 6));
      out[count + 1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      count += 2;
      ++i;
      continue;
    }
    if (!is_high_surrogate(u)) {
      out[count] = static_cast<unsigned char>(0xE0 | (u >> 12));
      out[count + 1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      out[count + 2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
      count += 3;
      ++i;
      continue;
    }
    int32_t c = decode_utf16(u, i + 1 < end ? units[i + 1] : 0, &used);
    count += encode_utf8(out + count, c);
    i += used;
  }
  while (i < end && units[i] != 0) {
    int32_t c = decode_utf16(units[i], i + 1 < end ? units[i + 1] : 0, &used);
    count = put_code_point_carefully(destination, capacity, count, c);
    i += used;
  }
  return count;
}

}  // namespace

int32_t utf16_to_code_point(uint16_t first, uint16_t second, uint32_t* units_used) {
  return decode_utf16(first, second, units_used);
}

void code_point_to_utf8(char* destination, uint32_t* byte_count, int32_t code_point) {
  *byte_count = encode_utf8(reinterpret_cast<unsigned char*>(destination), code_point);
}

size_t format_char_span(const void* value, char* destination, size_t capacity) {
  const ByteSpan* span = static_cast<const ByteSpan*>(value);
  if (span->count == 0) {
    return 0;
  }
  const void* nul = memchr(span->bytes, 0, span->count);
  size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - span->bytes) : span->count;
  if (capacity > 0) {
    memcpy(destination, span->bytes, length < capacity ? length : capacity);
  }
  return length;
}

size_t format_utf16(const void* value, char* destination, size_t capacity) {
  return encode_utf16(static_cast<const uint16_t*>(value), SIZE_MAX, destination, capacity);
}

size_t format_utf16_span(const void* value, char* destination, size_t capacity) {
  const Utf16Span* span = static_cast<const Utf16Span*>(value);
  return encode_utf16(span->units, span->count, destination, capacity);
}

size_t format_utf32(const void* value, char* destination, size_t capacity) {
  const int32_t* code_points = static_cast<const int32_t*>(value);
  unsigned char* out = reinterpret_cast<unsigned char*>(destination);
  size_t count = 0;
  size_t i = 0;
  for (; capacity - count >= 4 && code_points[i] != 0; ++i) {
    count += encode_utf8(out + count, code_points[i]);
  }
  for (; code_points[i] != 0; ++i) {
    count = put_code_point_carefully(destination, capacity, count, code_points[i]);
  }
  return count;
}
