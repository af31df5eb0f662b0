// SPDX-License-Identifier: MIT
#include <stdint.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/parse.h"

namespace {

// Checks eight integer parsers in two ways. The first test runs each text of a table through all
// of them and compares the stored value and the stopping place with a row written by hand; values
// are carried as decimal text so that one type serves every width. The second feeds the 32-bit and
// 64-bit parsers pseudo-random numbers printed by std::to_chars. Both expect a number too wide for
// its type to be cut to its low bits, not refused.
struct Outcome {
  size_t position;
  std::string value;
  bool operator==(const Outcome& other) const { return position == other.position && value == other.value; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) { return out << o.value << " at " << o.position; }

template <typename T, const char* (*parse)(const char*, T*)>
Outcome run(const std::string& text) {
  // A start value of 90, which no row expects, exposes a parser that stores nothing where the
  // table wants 0, as for the empty text.
  T value = static_cast<T>(0x5A);
  const char* stop = parse(text.c_str(), &value);
  // The position counts from the start of the text, leading white space included. std::to_string
  // promotes the 8-bit types to int, so they come out as numbers and not as characters.
  return {static_cast<size_t>(stop - text.c_str()), std::to_string(value)};
}

// The eight members in one row: int8, uint8, int16, uint16, int32, uint32,
// int64, uint64.
std::vector<Outcome> run_all(const std::string& text) {
  // The expected rows, by_sign and the names in members all rely on this order, signed before
  // unsigned at each width.
  return {run<int8_t, parse_int8>(text),     run<uint8_t, parse_uint8>(text),  run<int16_t, parse_int16>(text),
          run<uint16_t, parse_uint16>(text), run<int32_t, parse_int32>(text),  run<uint32_t, parse_uint32>(text),
          run<int64_t, parse_int64>(text),   run<uint64_t, parse_uint64>(text)};
}

std::vector<Outcome> same(size_t position, const char* value) {
  return std::vector<Outcome>(8, Outcome{position, value});
}

// Signed members one way, unsigned members the other.
std::vector<Outcome> by_sign(Outcome signed_outcome, Outcome unsigned_outcome) {
  std::vector<Outcome> row;
  // One signed and unsigned pair for each of the four widths, in the order of run_all.
  for (int i = 0; i < 4; ++i) {
    row.push_back(signed_outcome);
    row.push_back(unsigned_outcome);
  }
  return row;
}

struct Case {
  std::string text;
  std::vector<Outcome> expected;
};

// The unsigned parsers treat '-' as a stop byte, so " -5 " leaves them at 1 with 0, while the
// signed ones take the sign even when no digit follows: "--5" stops at 1. A plus sign, a vertical
// tab and a form feed stop both kinds. Wrapped values are the number modulo the width: 99999999999
// leaves 59391 modulo 65536, which int16 shows as 59391 - 65536 = -6145, and -129 becomes -129 +
// 256 = 127 in int8.
TEST(Parsers, StoreTheWrappedValueAndStopWhereTheNumberEnds) {
  const Case cases[] = {
      {"", same(0, "0")},
      {"   ", same(3, "0")},
      {"123", same(3, "123")},
      {"  42", same(4, "42")},
      {"\t\n\r 7x", same(5, "7")},
      {"007", same(3, "7")},
      {"12 34", same(2, "12")},
      {"5-", same(1, "5")},
      {"-5", by_sign({2, "-5"}, {0, "0"})},
      {" -5 ", by_sign({3, "-5"}, {1, "0"})},
      {"--5", by_sign({1, "0"}, {0, "0"})},
      {"- 5", by_sign({1, "0"}, {0, "0"})},
      {"-", by_sign({1, "0"}, {0, "0"})},
      {"-0", by_sign({2, "0"}, {0, "0"})},
      {"+5", same(0, "0")},
      {"\v5", same(0, "0")},
      {"\f5", same(0, "0")},
      {"x", same(0, "0")},
      {"9\xff", same(1, "9")},
      {"4294967295",
       {{10, "-1"},
        {10, "255"},
        {10, "-1"},
        {10, "65535"},
        {10, "-1"},
        {10, "4294967295"},
        {10, "4294967295"},
        {10, "4294967295"}}},
      {"4294967296",
       {{10, "0"}, {10, "0"}, {10, "0"}, {10, "0"}, {10, "0"}, {10, "0"}, {10, "4294967296"}, {10, "4294967296"}}},
      {"2147483648",
       {{10, "0"},
        {10, "0"},
        {10, "0"},
        {10, "0"},
        {10, "-2147483648"},
        {10, "2147483648"},
        {10, "2147483648"},
        {10, "2147483648"}}},
      {"-2147483648",
       {{11, "0"}, {0, "0"}, {11, "0"}, {0, "0"}, {11, "-2147483648"}, {0, "0"}, {11, "-2147483648"}, {0, "0"}}},
      {"99999999999",
       {{11, "-1"},
        {11, "255"},
        {11, "-6145"},
        {11, "59391"},
        {11, "1215752191"},
        {11, "1215752191"},
        {11, "99999999999"},
        {11, "99999999999"}}},
      {"256", {{3, "0"}, {3, "0"}, {3, "256"}, {3, "256"}, {3, "256"}, {3, "256"}, {3, "256"}, {3, "256"}}},
      {"-129", {{4, "127"}, {0, "0"}, {4, "-129"}, {0, "0"}, {4, "-129"}, {0, "0"}, {4, "-129"}, {0, "0"}}},
      {"-32769", {{6, "-1"}, {0, "0"}, {6, "32767"}, {0, "0"}, {6, "-32769"}, {0, "0"}, {6, "-32769"}, {0, "0"}}},
      {"18446744073709551615",
       {{20, "-1"},
        {20, "255"},
        {20, "-1"},
        {20, "65535"},
        {20, "-1"},
        {20, "4294967295"},
        {20, "-1"},
        {20, "18446744073709551615"}}},
      {"18446744073709551616",
       {{20, "0"}, {20, "0"}, {20, "0"}, {20, "0"}, {20, "0"}, {20, "0"}, {20, "0"}, {20, "0"}}},
      {"9223372036854775808",
       {{19, "0"},
        {19, "0"},
        {19, "0"},
        {19, "0"},
        {19, "0"},
        {19, "0"},
        {19, "-9223372036854775808"},
        {19, "9223372036854775808"}}},
  };
  const char* members[] = {"int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64"};
  for (const Case& c : cases) {
    std::vector<Outcome> got = run_all(c.text);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(c.expected[i], got[i]) << "parse_" << members[i] << " on '" << c.text << "'";
    }
  }
}

// Every value of the wide members survives a round trip through the standard
// library's text, with leading white space and a trailing stop byte.
TEST(Parsers, ReadBackWhatTheStandardLibraryWrites) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 random(99);
  const char* prefixes[] = {"", " ", "\t\r\n "};
  const char* suffixes[] = {"", " ", "x", "-"};
  for (int round = 0; round < 20000; ++round) {
    // A plain 64-bit draw is seldom short; shifting it right by 0 to 63 bits brings in numbers of
    // every length. A shift of 64 would be undefined.
    uint64_t raw = random() >> (random() % 64);
    // Room for the 20 characters of the longest uint64 or int64. to_chars writes no NUL, which is
    // why the strings below are built from its end pointer.
    char text[40];
    auto unsigned_end = std::to_chars(text, text + sizeof text, raw).ptr;
    // Three prefixes and four suffixes share no common factor, so twelve rounds in a row go
    // through all twelve pairs.
    std::string prefix = prefixes[round % 3];
    std::string suffix = suffixes[round % 4];
    std::string unsigned_text = prefix + std::string(text, unsigned_end) + suffix;

    uint64_t u64 = 0;
    const char* stop = parse_uint64(unsigned_text.c_str(), &u64);
    ASSERT_EQ(raw, u64) << unsigned_text;
    // The parser must stop on the first byte of the suffix: " 42x" has size 4 and a stop at 3.
    ASSERT_EQ(unsigned_text.size() - suffix.size(), static_cast<size_t>(stop - unsigned_text.c_str()));

    uint32_t u32 = 0;
    // The narrow parser gets the same wide text and must keep the low 32 bits: 4294967303 reads as
    // 7.
    parse_uint32(unsigned_text.c_str(), &u32);
    ASSERT_EQ(static_cast<uint32_t>(raw), u32) << unsigned_text;

    // Negative only when the top bit of raw is set, which needs a shift of 0, so about one round
    // in 128 tests the minus sign.
    int64_t signed_value = static_cast<int64_t>(raw);
    auto signed_end = std::to_chars(text, text + sizeof text, signed_value).ptr;
    std::string signed_text = prefix + std::string(text, signed_end) + suffix;
    int64_t i64 = 0;
    stop = parse_int64(signed_text.c_str(), &i64);
    ASSERT_EQ(signed_value, i64) << signed_text;
    ASSERT_EQ(signed_text.size() - suffix.size(), static_cast<size_t>(stop - signed_text.c_str()));

    int32_t i32 = 0;
    parse_int32(signed_text.c_str(), &i32);
    // Going through uint32_t takes the low 32 bits first, then reads them as signed: -4294967297
    // is expected as -1.
    ASSERT_EQ(static_cast<int32_t>(static_cast<uint32_t>(raw)), i32) << signed_text;
  }
}

}  // namespace
