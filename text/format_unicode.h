// SPDX-License-Identifier: MIT
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "byte_span.h"
#include "format.h"

// Counted 16-bit text in the machine's byte order.
struct Utf16Span {
  const uint16_t* units;
  uint32_t count;
};

// value points to a ByteSpan: its bytes up to its count or its first zero
// byte, whichever comes first, copied as they are.
size_t format_char_span(const void* value, char* destination, size_t capacity);

// value points to 16-bit text ending at unit 0; written as UTF-8.
size_t format_utf16(const void* value, char* destination, size_t capacity);

// value points to a Utf16Span: UTF-8 of its units up to its count or its
// first unit 0. A high surrogate in the last unit has no partner.
size_t format_utf16_span(const void* value, char* destination, size_t capacity);

// value points to int32_t code points ending at 0; written as UTF-8.
size_t format_utf32(const void* value, char* destination, size_t capacity);

// One decoding step. A high surrogate followed by any unit but 0 is combined
// with it (2 units used), even when that unit is no low surrogate; a high
// surrogate followed by 0 gives U+FFFD; every other unit, lone low
// surrogates included, is its own code point.
int32_t utf16_to_code_point(uint16_t first, uint16_t second, uint32_t* units_used);

// One encoding step into 1 to 4 bytes at destination, which has room for 4.
// Nothing is validated: negative values give one byte (their low 8 bits),
// surrogates three bytes, values above 0x10FFFF four.
void code_point_to_utf8(char* destination, uint32_t* byte_count, int32_t code_point);
