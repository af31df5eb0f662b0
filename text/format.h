// SPDX-License-Identifier: MIT
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes exactly the first min(length, capacity) bytes of the value's text at
// destination (no NUL, nothing else) and returns the full length. With
// capacity 0 it does not touch destination, which may then be null. A
// formatter allocates nothing, keeps no state and makes no system call, so it
// may run in a forked child before exec.
typedef size_t (*Formatter)(const void* value, char* destination, size_t capacity);

struct FormatPair {
  Formatter formatter;
  const void* value;
};

// Fills pattern's placeholders "{0}", "{1}", ... from pairs and returns the
// length of the whole text plus one for its NUL, whatever the capacity; the
// stored text is cut to capacity - 1 bytes and always NUL-terminated when
// capacity is above 0. "{{" gives "{"; a placeholder left open at the end of
// the pattern gives nothing. A placeholder whose number is not below count,
// or that holds anything but digits, gives nothing either: pairs are never
// read past count.
size_t format_into_pairs(char* destination, size_t capacity, const char* pattern, const FormatPair* pairs,
                         uint32_t count);

inline void format_pairs_fill(FormatPair*) {}

template <typename... Rest>
inline void format_pairs_fill(FormatPair* out, Formatter formatter, const void* value, Rest... rest) {
  out->formatter = formatter;
  out->value = value;
  format_pairs_fill(out + 1, rest...);
}

// format_into(destination, capacity, pattern, formatter0, value0, formatter1,
// value1, ...): the pairs become an array whose size the compiler counts, so a
// placeholder can never select a pair that was not passed.
template <typename... Pairs>
inline size_t format_into(char* destination, size_t capacity, const char* pattern, Pairs... pairs) {
  static_assert(sizeof...(Pairs) % 2 == 0, "format_into takes (formatter, value) pairs");
  constexpr uint32_t count = sizeof...(Pairs) / 2;
  if constexpr (count == 0) {
    return format_into_pairs(destination, capacity, pattern, nullptr, 0);
  } else {
    FormatPair list[count];
    format_pairs_fill(list, pairs...);
    return format_into_pairs(destination, capacity, pattern, list, count);
  }
}

// value is the string itself: the bytes before its NUL.
size_t format_string(const void* value, char* destination, size_t capacity);

// value points to one byte: "true" when it is not 0, "false" when it is.
size_t format_bool(const void* value, char* destination, size_t capacity);

// value points to an int32_t; decimal, "-" before a negative value, 1 to 11
// bytes. Built with its integer siblings in format_integer.cpp.
size_t format_int32(const void* value, char* destination, size_t capacity);
