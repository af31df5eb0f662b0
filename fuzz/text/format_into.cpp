// SPDX-License-Identifier: MIT
// format_into on arbitrary patterns, with a fixed list of pairs that covers
// every kind of formatter. The pairs live in an allocation of their exact
// size, so that a placeholder reading past them is caught by the sanitizer.
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text/format.h"
#include "text/format_integer.h"
#include "text/format_unicode.h"
#include "text_check.h"

namespace {

const int32_t minus = -2147483647 - 1;
const uint8_t yes = 1;
const uint64_t wide = 18446744073709551615u;
const uint8_t raw[] = {0x00, 0x7f, 0xff};
const ByteSpan raw_span = {raw, sizeof raw};
const uint16_t wide_text[] = {0x0041, 0x20AC, 0xD83D, 0xDE00, 0xD800, 0};
const int32_t code_points[] = {0x41, 0x1F600, -1, 0x7FFFFFFF, 0};

std::vector<FormatPair> fixed_pairs() {
  return {{format_string, "alpha"},      {format_int32, &minus},       {format_bool, &yes},
          {format_uint64, &wide},        {format_uint64_hex, &wide},   {format_uint64_octal, &wide},
          {format_bytes_hex, &raw_span}, {format_utf16, wide_text},    {format_utf32, code_points},
          {format_string, ""},           {format_char_span, &raw_span}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string pattern(reinterpret_cast<const char*>(data), size);
  pattern = pattern.c_str();  // up to the first NUL, as the engine reads it

  std::vector<FormatPair> list = fixed_pairs();
  FormatPair* pairs = new FormatPair[list.size()];
  std::copy(list.begin(), list.end(), pairs);
  uint32_t count = static_cast<uint32_t>(list.size());

  size_t needed = format_into_pairs(nullptr, 0, pattern.c_str(), pairs, count);
  TEXT_CHECK(needed >= 1);
  std::vector<char> full(needed);
  TEXT_CHECK(format_into_pairs(full.data(), needed, pattern.c_str(), pairs, count) == needed);
  TEXT_CHECK(full[needed - 1] == '\0');

  size_t step = needed > 64 ? needed / 32 : 1;
  for (size_t capacity = 0; capacity <= needed + 1; capacity += step) {
    std::vector<unsigned char> buffer(capacity + 16, text_guard);
    char* destination = reinterpret_cast<char*>(buffer.data());
    TEXT_CHECK(format_into_pairs(destination, capacity, pattern.c_str(), pairs, count) == needed);
    if (capacity == 0) {
      TEXT_CHECK(buffer[0] == text_guard);
      continue;
    }
    size_t stored = needed - 1 < capacity - 1 ? needed - 1 : capacity - 1;
    TEXT_CHECK(memcmp(destination, full.data(), stored) == 0);
    TEXT_CHECK(destination[stored] == '\0');
    for (size_t i = stored + 1; i < buffer.size(); ++i) {
      TEXT_CHECK(buffer[i] == text_guard);
    }
  }

  // The variadic form with fewer pairs builds its own exact array on the
  // stack; it must agree with the counted form on the same pairs.
  char small[64];
  size_t two = format_into(small, sizeof small, pattern.c_str(), pairs[0].formatter, pairs[0].value, pairs[1].formatter,
                           pairs[1].value);
  TEXT_CHECK(two == format_into_pairs(nullptr, 0, pattern.c_str(), pairs, 2));

  delete[] pairs;
  return 0;
}
