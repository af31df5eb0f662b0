// SPDX-License-Identifier: MIT
#include "text/parse.h"

namespace {

// NUL is no blank, so skipping blanks stops at the end of the text.
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Digits gather in the unsigned type of the member's width, where wrap-around
// is defined; the signed members convert the final, possibly negated, value,
// which is modular as well.
template <typename Unsigned, bool accepts_minus>
inline const char* parse_decimal(const char* text, Unsigned* result) {
  const char* p = text;
  while (is_blank(*p)) {
    ++p;
  }
  bool negative = false;
  // Without accepts_minus a '-' is left unread: it is no digit, so the result is 0 and the
  // returned pointer stays on it. A '+' ends either form the same way.
  if (accepts_minus && *p == '-') {
    negative = true;
    ++p;
  }
  Unsigned total = 0;
  // The subtraction is unsigned, so bytes below '0', NUL included, wrap to huge values and one
  // comparison rejects every non-digit.
  for (unsigned digit; (digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0')) < 10; ++p) {
    // Overflow is not reported: for uint8_t "300" goes 3, 30, then 300 mod 256 = 44.
    total = static_cast<Unsigned>(total * 10u + digit);
  }
  *result = negative ? static_cast<Unsigned>(0u - total) : total;
  // Without digits this still lies past any blanks and accepted '-', so it can differ from text
  // though nothing was parsed.
  return p;
}

template <typename Signed, typename Unsigned>
inline const char* parse_signed(const char* text, Signed* result) {
  Unsigned total;
  // For int8_t "-128" gathers 128, negates to 128 modulo 256, and converts to -128.
  const char* stop = parse_decimal<Unsigned, true>(text, &total);
  *result = static_cast<Signed>(total);
  return stop;
}

}  // namespace

const char* parse_int8(const char* text, int8_t* result) { return parse_signed<int8_t, uint8_t>(text, result); }

const char* parse_uint8(const char* text, uint8_t* result) { return parse_decimal<uint8_t, false>(text, result); }

const char* parse_int16(const char* text, int16_t* result) { return parse_signed<int16_t, uint16_t>(text, result); }

const char* parse_uint16(const char* text, uint16_t* result) { return parse_decimal<uint16_t, false>(text, result); }

const char* parse_int32(const char* text, int32_t* result) { return parse_signed<int32_t, uint32_t>(text, result); }

const char* parse_uint32(const char* text, uint32_t* result) { return parse_decimal<uint32_t, false>(text, result); }

const char* parse_int64(const char* text, int64_t* result) { return parse_signed<int64_t, uint64_t>(text, result); }

const char* parse_uint64(const char* text, uint64_t* result) { return parse_decimal<uint64_t, false>(text, result); }
