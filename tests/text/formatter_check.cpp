// SPDX-License-Identifier: MIT
#include "formatter_check.h"

#include <stdio.h>

#include <vector>

namespace {

// Runs a formatter or the format engine against a known text at every small capacity and turns the
// first deviation into a message. Each round hands out a fresh buffer filled with the guard and
// longer by the slack than the capacity the callee is told, so that a write past the limit lands
// in memory the vector owns and shows up. The result is compared first, then the stored prefix,
// then the bytes after it.
constexpr char guard = '\xA5';
constexpr size_t slack = 8;

std::string describe(size_t capacity, const std::string& what) {
  return "capacity " + std::to_string(capacity) + ": " + what;
}

// Everything from `from` to the end must still be the guard byte.
std::string check_untouched(const std::vector<char>& buffer, size_t from, size_t capacity) {
  for (size_t i = from; i < buffer.size(); ++i) {
    if (buffer[i] != guard) {
      return describe(capacity, "byte " + std::to_string(i) + " written");
    }
  }
  return {};
}

}  // namespace

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  char pair[4];
  // The unsigned type keeps bytes from 0x80 up from being sign-extended: 0xff must print as "ff ",
  // which with its NUL just fills the four chars of pair.
  for (unsigned char c : bytes) {
    snprintf(pair, sizeof pair, "%02x ", c);
    out += pair;
  }
  return out;
}

std::string check_formatter(Formatter formatter, const void* value, std::string_view expected) {
  size_t length = expected.size();
  size_t null_result = formatter(value, nullptr, 0);
  if (null_result != length) {
    return "null destination: result " + std::to_string(null_result);
  }
  // Covers truncation, the exact fit and room to spare: for "abc" the capacities are 0 to 5.
  for (size_t capacity = 0; capacity <= length + 2; ++capacity) {
    std::vector<char> buffer(capacity + slack, guard);
    size_t result = formatter(value, buffer.data(), capacity);
    if (result != length) {
      return describe(capacity, "result " + std::to_string(result));
    }
    // A formatter writes no NUL, so "abc" is stored whole at capacity 3 and as "ab" at capacity 2.
    size_t stored = length < capacity ? length : capacity;
    std::string_view got(buffer.data(), stored);
    if (got != expected.substr(0, stored)) {
      return describe(capacity, "stored " + hex_bytes(got));
    }
    std::string breach = check_untouched(buffer, stored, capacity);
    if (!breach.empty()) {
      return breach;
    }
  }
  return {};
}

std::string check_engine(const char* pattern, const FormatPair* pairs, uint32_t count, std::string_view expected) {
  size_t length = expected.size();
  size_t null_result = format_into_pairs(nullptr, 0, pattern, pairs, count);
  if (null_result != length + 1) {
    return "null destination: result " + std::to_string(null_result);
  }
  // One step further than for a formatter, because the NUL moves the exact fit to length + 1.
  for (size_t capacity = 0; capacity <= length + 3; ++capacity) {
    std::vector<char> buffer(capacity + slack, guard);
    size_t result = format_into_pairs(buffer.data(), capacity, pattern, pairs, count);
    if (result != length + 1) {
      return describe(capacity, "result " + std::to_string(result));
    }
    // Handled apart because there is no room even for the NUL, and capacity - 1 below would wrap
    // around to a huge size_t.
    if (capacity == 0) {
      std::string breach = check_untouched(buffer, 0, capacity);
      if (!breach.empty()) {
        return breach;
      }
      continue;
    }
    // One byte is kept for the NUL: "abc" at capacity 3 gives "ab" with the NUL at index 2.
    size_t stored = length < capacity - 1 ? length : capacity - 1;
    std::string_view got(buffer.data(), stored);
    if (got != expected.substr(0, stored)) {
      return describe(capacity, "stored " + hex_bytes(got));
    }
    if (buffer[stored] != '\0') {
      return describe(capacity, "no NUL at " + std::to_string(stored));
    }
    std::string breach = check_untouched(buffer, stored + 1, capacity);
    if (!breach.empty()) {
      return breach;
    }
  }
  return {};
}
