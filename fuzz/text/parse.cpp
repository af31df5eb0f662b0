// SPDX-License-Identifier: MIT
// The parsers on arbitrary text: every member stops at or before the NUL,
// the members of one signedness stop at the same byte, and the narrower
// members store the wider ones' values cut to their width.
#include <stdint.h>

#include <string>

#include "text/parse.h"
#include "text_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string owned(reinterpret_cast<const char*>(data), size);
  const char* text = owned.c_str();
  const char* nul = text + strlen(text);

  uint64_t u64;
  uint32_t u32;
  uint16_t u16;
  uint8_t u8;
  const char* stop = parse_uint64(text, &u64);
  TEXT_CHECK(stop >= text && stop <= nul);
  TEXT_CHECK(parse_uint32(text, &u32) == stop && u32 == static_cast<uint32_t>(u64));
  TEXT_CHECK(parse_uint16(text, &u16) == stop && u16 == static_cast<uint16_t>(u64));
  TEXT_CHECK(parse_uint8(text, &u8) == stop && u8 == static_cast<uint8_t>(u64));

  int64_t i64;
  int32_t i32;
  int16_t i16;
  int8_t i8;
  const char* signed_stop = parse_int64(text, &i64);
  TEXT_CHECK(signed_stop >= text && signed_stop <= nul);
  TEXT_CHECK(signed_stop >= stop);
  TEXT_CHECK(parse_int32(text, &i32) == signed_stop && i32 == static_cast<int32_t>(static_cast<uint32_t>(i64)));
  TEXT_CHECK(parse_int16(text, &i16) == signed_stop && i16 == static_cast<int16_t>(static_cast<uint16_t>(i64)));
  TEXT_CHECK(parse_int8(text, &i8) == signed_stop && i8 == static_cast<int8_t>(static_cast<uint8_t>(i64)));

  // Without a sign both read the same digits into the same bits.
  if (signed_stop == stop) {
    TEXT_CHECK(static_cast<uint64_t>(i64) == u64);
  }
  return 0;
}
