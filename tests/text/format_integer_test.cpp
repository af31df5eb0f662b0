// SPDX-License-Identifier: MIT
#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include <charconv>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatter_check.h"
#include "text/format_integer.h"

namespace {

// One storage for a value of any width. The members share one address, so `&c.value` can go to
// whichever formatter the case names, provided the member set is of the width that formatter
// reads.
union Value {
  int8_t i8;
  uint8_t u8;
  int16_t i16;
  uint16_t u16;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  ByteSpan bytes;
};

// One value with the text it must give. The formatter's name is kept as a string because the
// function pointer alone would not tell a reader of a failure which formatter was called.
struct Case {
  const char* formatter_name;
  Formatter formatter;
  Value value;
  std::string expected;
};

// Builds a Case in one expression: the `#` turns the formatter's name into its trace text, and the
// lambda, called on the spot, sets the one union member that the formatter reads. Pairing a
// formatter with a member of another width would test the wrong bytes.
#define CASE(formatter, member, v, text)                                 \
  Case {                                                                 \
#formatter, formatter, [] { Value x{}; x.member = v; return x; }(), text \
  }

TEST(IntegerFormatters, GiveEveryDigitAndKeepTheContract) {
  // The values sit at the edges of each type and where the digit count changes. Only the 8-bit hex
  // form pads, so 9 gives "09" there, while the wider hex and octal forms drop leading zeros. The
  // most negative values matter because their magnitude does not fit the signed type: 128 is no
  // int8_t. The long formatters are given 32-bit members.
  const Case cases[] = {
      CASE(format_int8, i8, 0, "0"),
      CASE(format_int8, i8, 127, "127"),
      CASE(format_int8, i8, -100, "-100"),
      CASE(format_int8, i8, -128, "-128"),
      CASE(format_uint8, u8, 0, "0"),
      CASE(format_uint8, u8, 255, "255"),
      CASE(format_uint8_hex, u8, 0, "00"),
      CASE(format_uint8_hex, u8, 9, "09"),
      CASE(format_uint8_hex, u8, 160, "a0"),
      CASE(format_uint8_hex, u8, 255, "ff"),
      CASE(format_int16, i16, -9999, "-9999"),
      CASE(format_int16, i16, -32768, "-32768"),
      CASE(format_int16, i16, 32767, "32767"),
      CASE(format_uint16, u16, 65535, "65535"),
      CASE(format_uint16, u16, 10, "10"),
      CASE(format_uint32, u32, 0, "0"),
      CASE(format_uint32, u32, 4294967295u, "4294967295"),
      CASE(format_uint32, u32, 1000000000u, "1000000000"),
      CASE(format_uint32_octal, u32, 0, "0"),
      CASE(format_uint32_octal, u32, 7, "7"),
      CASE(format_uint32_octal, u32, 8, "10"),
      CASE(format_uint32_octal, u32, 64, "100"),
      CASE(format_uint32_octal, u32, 4294967295u, "37777777777"),
      CASE(format_uint32_hex, u32, 0, "0"),
      CASE(format_uint32_hex, u32, 10, "a"),
      CASE(format_uint32_hex, u32, 16, "10"),
      CASE(format_uint32_hex, u32, 256, "100"),
      CASE(format_uint32_hex, u32, 3735928559u, "deadbeef"),
      CASE(format_long, i32, INT32_MIN, "-2147483648"),
      CASE(format_ulong, u32, 4294967295u, "4294967295"),
      CASE(format_ulong_octal, u32, 8, "10"),
      CASE(format_ulong_hex, u32, 3735928559u, "deadbeef"),
      CASE(format_int64, i64, 0, "0"),
      CASE(format_int64, i64, -1, "-1"),
      CASE(format_int64, i64, 4294967296, "4294967296"),
      CASE(format_int64, i64, 4294967295, "4294967295"),
      CASE(format_int64, i64, 100000000, "100000000"),
      CASE(format_int64, i64, 10000000000000000, "10000000000000000"),
      CASE(format_int64, i64, INT64_MAX, "9223372036854775807"),
      CASE(format_int64, i64, INT64_MIN, "-9223372036854775808"),
      CASE(format_uint64, u64, 0, "0"),
      CASE(format_uint64, u64, UINT64_MAX, "18446744073709551615"),
      CASE(format_uint64, u64, 4294967296, "4294967296"),
      CASE(format_uint64, u64, 10000000000000000000u, "10000000000000000000"),
      CASE(format_uint64_octal, u64, 0, "0"),
      CASE(format_uint64_octal, u64, UINT64_MAX, "1777777777777777777777"),
      CASE(format_uint64_octal, u64, 9223372036854775808u, "1000000000000000000000"),
      CASE(format_uint64_hex, u64, 0, "0"),
      CASE(format_uint64_hex, u64, UINT64_MAX, "ffffffffffffffff"),
      CASE(format_uint64_hex, u64, 81985529216486895u, "123456789abcdef"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.formatter_name) + " " + c.expected);
    // The check gives back an empty string when the formatter keeps its contract and a description
    // of the breach otherwise, so comparing with "" puts that description into the failure
    // message.
    EXPECT_EQ("", check_formatter(c.formatter, &c.value, c.expected));
  }
}

TEST(IntegerFormatters, BytesHexGivesTwoDigitsPerByteAndCutsOddCapacities) {
  const uint8_t mixed[] = {0x00, 0x01, 0xab, 0xff};
  const uint8_t pair[] = {0x12, 0x34};
  // The span only points at bytes, so the arrays above must outlive the cases.
  struct BytesCase {
    ByteSpan span;
    std::string expected;
  };
  // Each byte keeps its leading zero: 0x00, 0x01 becomes "0001". A count of 0 gives empty text
  // whether or not the pointer is null.
  const BytesCase cases[] = {
      {{mixed, 4}, "0001abff"}, {{pair, 2}, "1234"}, {{pair, 0}, ""}, {{nullptr, 0}, ""}, {{mixed, 1}, "00"},
  };
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ("", check_formatter(format_bytes_hex, &c.span, c.expected));
  }
}

// Every decimal, octal and hexadecimal member against the standard library,
// on the boundaries of every width and a seeded spread of magnitudes.
template <typename T>
std::vector<T> sample_values() {
  std::vector<T> values = {std::numeric_limits<T>::max(), std::numeric_limits<T>::min()};
  // Values too large for T wrap in the cast, so for int8_t 255 becomes -1 and 256 becomes 0. That
  // only adds repeats, and one list serves every width.
  for (int small : {0, 1, 7, 8, 9, 10, 15, 16, 63, 64, 99, 100, 255, 256, 4095, 4096}) {
    values.push_back(static_cast<T>(small));
  }
  // The fixed seed makes a failing value come back on the next run.
  std::mt19937_64 random(12345);
  for (int i = 0; i < 1500; ++i) {
    // A bit length is drawn first, from 1 to the width of T, so short and long numbers turn up
    // about equally often. Plain random values would nearly all have close to the maximum number
    // of digits.
    unsigned bits = static_cast<unsigned>(random() % (8 * sizeof(T))) + 1;
    // Keeps the top `bits` bits: with `bits` 3 the shift is 61 and the result lies in 0 to 7. As
    // `bits` is at least 1, the shift stays below 64, where it would be undefined.
    uint64_t raw = random() >> (64 - bits);
    T v = static_cast<T>(raw);
    values.push_back(v);
    values.push_back(static_cast<T>(v - 1));
    values.push_back(static_cast<T>(0 - v));
  }
  // The bound is a tenth of the maximum, so `power * 10` in the loop still fits T. For int8_t it
  // is 12: the powers 1 and 10 give 9, 10, 99 and 100, both sides of each change in digit count.
  // For uint64_t the last step takes `power` to 10^19, which still fits, and the loop ends.
  const uint64_t largest_power = static_cast<uint64_t>(std::numeric_limits<T>::max() / 10);
  for (uint64_t power = 1; power <= largest_power; power *= 10) {
    values.push_back(static_cast<T>(power * 10 - 1));
    values.push_back(static_cast<T>(power * 10));
  }
  return values;
}

// The reference text: std::to_chars writes lowercase digits with no prefix and no leading zeros.
// It writes no terminator either, so the string is cut at `end`. The longest text needed here, a
// 64-bit value in octal, has 22 digits.
template <typename T>
std::string standard_text(T value, int base) {
  char text[80];
  auto [end, error] = std::to_chars(text, text + sizeof text, value, base);
  EXPECT_EQ(std::errc(), error);
  return std::string(text, end);
}

// The assertion stops at the first wrong value, which keeps one broken formatter from flooding the
// log. It returns from this helper only, so the caller goes on to the next formatter.
template <typename T>
void expect_like_standard(const char* name, Formatter formatter, int base) {
  SCOPED_TRACE(name);
  for (T v : sample_values<T>()) {
    std::string expected = standard_text(v, base);
    std::string breach = check_formatter(formatter, &v, expected);
    ASSERT_EQ("", breach) << "value " << expected;
  }
}

// The 8-bit hex formatter is not in this list because it pads to two digits, where std::to_chars
// gives "0" for zero. The octal and hex forms are compared on unsigned types, as std::to_chars
// would write a minus sign for a negative value.
TEST(IntegerFormatters, AgreeWithTheStandardLibraryOnEveryWidth) {
  expect_like_standard<int8_t>("int8", format_int8, 10);
  expect_like_standard<uint8_t>("uint8", format_uint8, 10);
  expect_like_standard<int16_t>("int16", format_int16, 10);
  expect_like_standard<uint16_t>("uint16", format_uint16, 10);
  expect_like_standard<int32_t>("int32", format_int32, 10);
  expect_like_standard<uint32_t>("uint32", format_uint32, 10);
  expect_like_standard<uint32_t>("uint32 octal", format_uint32_octal, 8);
  expect_like_standard<uint32_t>("uint32 hex", format_uint32_hex, 16);
  expect_like_standard<int32_t>("long", format_long, 10);
  expect_like_standard<uint32_t>("ulong", format_ulong, 10);
  expect_like_standard<uint32_t>("ulong octal", format_ulong_octal, 8);
  expect_like_standard<uint32_t>("ulong hex", format_ulong_hex, 16);
  expect_like_standard<int64_t>("int64", format_int64, 10);
  expect_like_standard<uint64_t>("uint64", format_uint64, 10);
  expect_like_standard<uint64_t>("uint64 octal", format_uint64_octal, 8);
  expect_like_standard<uint64_t>("uint64 hex", format_uint64_hex, 16);
}

TEST(IntegerFormatters, BytesHexAgreesWithPrintf) {
  std::mt19937 random(777);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 39, so empty spans come up as well.
    std::vector<uint8_t> bytes(random() % 40);
    std::string expected;
    for (uint8_t& b : bytes) {
      b = static_cast<uint8_t>(random());
      // The third byte is for the terminator snprintf writes; only the two digits are appended.
      char pair[3];
      snprintf(pair, sizeof pair, "%02x", b);
      expected.append(pair, 2);
    }
    ByteSpan span{bytes.data(), static_cast<uint32_t>(bytes.size())};
    // The expected text is the message, so a failing round can be reproduced without rerunning the
    // generator.
    ASSERT_EQ("", check_formatter(format_bytes_hex, &span, expected)) << hex_bytes(expected);
  }
}

}  // namespace
