// SPDX-License-Identifier: MIT
#pragma once

#include <stdint.h>

// Decimal parsers: leading spaces, tabs, line feeds and carriage returns are
// skipped; the signed members accept one "-" before the first digit; digits
// accumulate with wrap-around in the member's width, and so does the final
// negation. Each always stores a value (0 when there are no digits) and
// returns the first byte it did not consume, or the terminating NUL.

const char* parse_int8(const char* text, int8_t* result);
const char* parse_uint8(const char* text, uint8_t* result);
const char* parse_int16(const char* text, int16_t* result);
const char* parse_uint16(const char* text, uint16_t* result);
const char* parse_int32(const char* text, int32_t* result);
const char* parse_uint32(const char* text, uint32_t* result);
const char* parse_int64(const char* text, int64_t* result);
const char* parse_uint64(const char* text, uint64_t* result);
