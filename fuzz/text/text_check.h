// SPDX-License-Identifier: MIT
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "text/format.h"

// Stops the fuzzer with a message; libFuzzer then saves the input.
#define TEXT_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

constexpr unsigned char text_guard = 0xA5;

// Formats value at every capacity from 0 to past its full length (or at a
// spread of capacities for long texts) into a buffer full of a guard byte and
// checks the formatter contract: the same result at every capacity, equal to
// the result with a null destination; the stored bytes are a prefix of the
// full text; nothing past min(length, capacity) is written.
inline void check_formatter_contract(Formatter formatter, const void* value) {
  size_t length = formatter(value, nullptr, 0);
  std::vector<char> full(length + 1);
  TEXT_CHECK(formatter(value, full.data(), length) == length);
  size_t step = length > 64 ? length / 32 : 1;
  for (size_t capacity = 0; capacity <= length + 2; capacity += step) {
    std::vector<unsigned char> buffer(capacity + 16, text_guard);
    char* destination = reinterpret_cast<char*>(buffer.data());
    TEXT_CHECK(formatter(value, destination, capacity) == length);
    size_t stored = length < capacity ? length : capacity;
    TEXT_CHECK(memcmp(destination, full.data(), stored) == 0);
    for (size_t i = stored; i < buffer.size(); ++i) {
      TEXT_CHECK(buffer[i] == text_guard);
    }
  }
}
