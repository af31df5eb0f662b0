// SPDX-License-Identifier: MIT
#include "text/format.h"

#include <string.h>

namespace {

// Copies n bytes. Texts here are mostly short, and for those a call into the
// general copy costs more than the copy: up to 32 bytes take two fixed-size
// moves that may overlap in the middle.
inline void copy_bytes(char* destination, const char* source, size_t n) {
  if (n > 32) {
    memcpy(destination, source, n);
  } else if (n >= 16) {
    memcpy(destination, source, 16);
    memcpy(destination + n - 16, source + n - 16, 16);
  } else if (n >= 8) {
    memcpy(destination, source, 8);
    memcpy(destination + n - 8, source + n - 8, 8);
  } else if (n >= 4) {
    memcpy(destination, source, 4);
    memcpy(destination + n - 4, source + n - 4, 4);
  } else if (n >= 2) {
    memcpy(destination, source, 2);
    memcpy(destination + n - 2, source + n - 2, 2);
  } else if (n == 1) {
    destination[0] = source[0];
  }
}

// Stores the part of a run of text that still fits below capacity; count
// grows by the whole run either way so that the result stays the full size.
inline size_t put_run(char* destination, size_t capacity, size_t count, const char* run, size_t length) {
  if (count < capacity) {
    size_t room = capacity - count;
    copy_bytes(destination + count, run, length < room ? length : room);
  }
  return count + length;
}

// Strings are the commonest value by far (paths are joined from them), so
// the engine copies them itself instead of calling through the pointer.
inline size_t put_pair(char* destination, size_t capacity, size_t count, const FormatPair& pair) {
  if (pair.formatter == format_string) {
    return put_run(destination, capacity, count, static_cast<const char*>(pair.value),
                   strlen(static_cast<const char*>(pair.value)));
  }
  if (count < capacity) {
    return count + pair.formatter(pair.value, destination + count, capacity - count);
  }
  return count + pair.formatter(pair.value, nullptr, 0);
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Reads a placeholder's number up to the byte that ends it ("}", "{" or the
// NUL) and returns that byte. The number is clamped at count as soon as it
// reaches it, so that no string of digits can wrap around into a valid pair;
// any byte but a digit spoils the placeholder the same way.
const char* read_index(const char* p, uint32_t count, uint64_t* index) {
  uint64_t value = 0;
  for (; *p != '\0' && *p != '{' && *p != '}'; ++p) {
    if (is_digit(*p) && value < count) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > count) {
        value = count;
      }
    } else {
      value = count;
    }
  }
  *index = value;
  return p;
}

}  // namespace

size_t format_into_pairs(char* destination, size_t capacity, const char* pattern, const FormatPair* pairs,
                         uint32_t count) {
  size_t length = 0;
  const char* p = pattern;
  for (;;) {
    const char* run = p;
    while (*p != '\0' && *p != '{') {
      ++p;
    }
    if (p != run) {
      length = put_run(destination, capacity, length, run, static_cast<size_t>(p - run));
    }
    if (*p == '\0') {
      break;
    }
    ++p;
    if (is_digit(p[0]) && p[1] == '}') {
      // The common "{0}" to "{9}", taken at once.
      uint32_t index = static_cast<uint32_t>(p[0] - '0');
      if (index < count) {
        length = put_pair(destination, capacity, length, pairs[index]);
      }
      p += 2;
      continue;
    }
    uint64_t index;
    p = read_index(p, count, &index);
    if (*p == '\0') {
      break;
    }
    if (*p == '{') {
      length = put_run(destination, capacity, length, p, 1);
    } else if (index < count) {
      length = put_pair(destination, capacity, length, pairs[index]);
    }
    ++p;
  }
  if (length < capacity) {
    destination[length] = '\0';
  } else if (capacity > 0) {
    destination[capacity - 1] = '\0';
  }
  return length + 1;
}

size_t format_string(const void* value, char* destination, size_t capacity) {
  const char* text = static_cast<const char*>(value);
  size_t length = strlen(text);
  copy_bytes(destination, text, length < capacity ? length : capacity);
  return length;
}

size_t format_bool(const void* value, char* destination, size_t capacity) {
  bool set = *static_cast<const unsigned char*>(value) != 0;
  const char* text = set ? "true" : "false";
  size_t length = set ? 4 : 5;
  copy_bytes(destination, text, length < capacity ? length : capacity);
  return length;
}
