#include "text/format.h"

#include <string.h>

namespace {

// Stores the part of a run of text that still fits below capacity; count
// grows by the whole run either way so that the result stays the full size.
inline size_t put_run(char *destination, size_t capacity, size_t count, const char *run,
                      size_t length) {
  if (count < capacity) {
    size_t room = capacity - count;
    memcpy(destination + count, run, length < room ? length : room);
  }
  return count + length;
}

inline size_t put_pair(char *destination, size_t capacity, size_t count,
                       const FormatPair &pair) {
  if (count < capacity) {
    return count + pair.formatter(pair.value, destination + count, capacity - count);
  }
  return count + pair.formatter(pair.value, nullptr, 0);
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

}  // namespace

size_t format_into_pairs(char *destination, size_t capacity, const char *pattern,
                         const FormatPair *pairs, uint32_t count) {
  size_t length = 0;
  const char *p = pattern;
  for (;;) {
    const char *run = p;
    while (*p != '\0' && *p != '{') {
      ++p;
    }
    length = put_run(destination, capacity, length, run, static_cast<size_t>(p - run));
    if (*p == '\0') {
      break;
    }
    ++p;
    // The number is clamped at count as soon as it reaches it, so that no
    // string of digits can wrap around into a valid pair; any byte but a
    // digit spoils the placeholder the same way.
    uint64_t index = 0;
    while (*p != '\0' && *p != '{' && *p != '}') {
      if (is_digit(*p) && index < count) {
        index = index * 10 + static_cast<uint64_t>(*p - '0');
        if (index > count) {
          index = count;
        }
      } else {
        index = count;
      }
      ++p;
    }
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

size_t format_string(const void *value, char *destination, size_t capacity) {
  const char *text = static_cast<const char *>(value);
  size_t length = strlen(text);
  if (capacity > 0) {
    memcpy(destination, text, length < capacity ? length : capacity);
  }
  return length;
}

size_t format_bool(const void *value, char *destination, size_t capacity) {
  bool set = *static_cast<const unsigned char *>(value) != 0;
  const char *text = set ? "true" : "false";
  size_t length = set ? 4 : 5;
  if (capacity > 0) {
    memcpy(destination, text, length < capacity ? length : capacity);
  }
  return length;
}
