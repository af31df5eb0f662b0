// SPDX-License-Identifier: MIT
#pragma once

#include <stddef.h>

#include "byte_span.h"
#include "format.h"

// Formatters for integers of every width, under the contract of Formatter:
// value points to an integer of the member's own type; decimal members put "-"
// before a negative value; octal and hexadecimal (lower case) have no prefix;
// no member pads, groups or writes "+". format_int32 is in text/format.h.

size_t format_int8(const void* value, char* destination, size_t capacity);
size_t format_uint8(const void* value, char* destination, size_t capacity);
// Always two digits, "00" to "ff".
size_t format_uint8_hex(const void* value, char* destination, size_t capacity);
size_t format_int16(const void* value, char* destination, size_t capacity);
size_t format_uint16(const void* value, char* destination, size_t capacity);
size_t format_uint32(const void* value, char* destination, size_t capacity);
size_t format_uint32_octal(const void* value, char* destination, size_t capacity);
size_t format_uint32_hex(const void* value, char* destination, size_t capacity);
size_t format_int64(const void* value, char* destination, size_t capacity);
size_t format_uint64(const void* value, char* destination, size_t capacity);
size_t format_uint64_octal(const void* value, char* destination, size_t capacity);
size_t format_uint64_hex(const void* value, char* destination, size_t capacity);

// Second entry points on 32-bit values, identical to format_int32,
// format_uint32, format_uint32_octal and format_uint32_hex.
size_t format_long(const void* value, char* destination, size_t capacity);
size_t format_ulong(const void* value, char* destination, size_t capacity);
size_t format_ulong_octal(const void* value, char* destination, size_t capacity);
size_t format_ulong_hex(const void* value, char* destination, size_t capacity);

// value points to a ByteSpan: two hexadecimal digits per byte, in order,
// zero bytes included; an odd capacity cuts the last stored pair in half.
size_t format_bytes_hex(const void* value, char* destination, size_t capacity);
