// SPDX-License-Identifier: MIT
#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatter_check.h"
#include "text/format_unicode.h"

namespace {

// "41 E2 82 AC" -> the four bytes.
std::string bytes(const char* hex) {
  std::string out;
  char* end = nullptr;
  // strtoul skips the blank before each number and leaves `end` just after it, which is where the
  // next round starts.
  for (const char* p = hex; *p != '\0'; p = end) {
    out.push_back(static_cast<char>(strtoul(p, &end, 16)));
    // No digits were read, so `p` would not move and the loop would not end.
    if (end == p) {
      break;
    }
  }
  return out;
}

struct Utf16Case {
  std::vector<uint16_t> units;  // the terminating 0 is added
  std::string expected;
};

TEST(Utf16Formatter, EncodesAndRepairsOnlyByTheSurrogateRules) {
  // A high surrogate joins with whatever unit follows it, using that unit's low ten bits: 0xD83D
  // gives 0x1F400, and a following 0x0041 makes it 0x1F441, or F0 9F 91 81. Only at the end of the
  // text does it become U+FFFD (EF BF BD). A low surrogate on its own is encoded as it stands, in
  // three bytes. A stricter decoder would fail these cases.
  const Utf16Case cases[] = {
      {{}, ""},
      {{0x0041, 0x0042}, bytes("41 42")},
      {{0x00E9}, bytes("C3 A9")},
      {{0x07FF, 0x0800}, bytes("DF BF E0 A0 80")},
      {{0x20AC}, bytes("E2 82 AC")},
      {{0xFFFF}, bytes("EF BF BF")},
      {{0xD83D, 0xDE00}, bytes("F0 9F 98 80")},
      {{0xDBFF, 0xDFFF}, bytes("F4 8F BF BF")},
      {{0xD83D, 0x0041}, bytes("F0 9F 91 81")},
      {{0x0041, 0xD83D}, bytes("41 EF BF BD")},
      {{0xDE00, 0x0041}, bytes("ED B8 80 41")},
      {{0xD800, 0xD800, 0x0041}, bytes("F0 90 80 80 41")},
      {{0x0041, 0x20AC, 0x0042}, bytes("41 E2 82 AC 42")},
      {{0x007F, 0x0080, 0x0001}, bytes("7F C2 80 01")},
  };
  for (const Utf16Case& c : cases) {
    SCOPED_TRACE(hex_bytes(c.expected));
    // Copied because the terminator has to be added and the case is const.
    std::vector<uint16_t> text = c.units;
    text.push_back(0);
    EXPECT_EQ("", check_formatter(format_utf16, text.data(), c.expected));
  }
}

TEST(Utf16Formatter, CutsACharacterThatStraddlesTheCapacity) {
  const uint16_t text[] = {0x0041, 0x20AC, 0x0042, 0};
  struct Case {
    size_t capacity;
    std::string stored;
  };
  // The cut falls between bytes, not characters, so a partial sequence such as "41 E2" is
  // expected. The returned 5 is the full length (1 + 3 + 1) without a terminator, unlike
  // format_into, whose result includes one.
  const Case cases[] = {{0, ""},
                        {1, bytes("41")},
                        {2, bytes("41 E2")},
                        {3, bytes("41 E2 82")},
                        {4, bytes("41 E2 82 AC")},
                        {5, bytes("41 E2 82 AC 42")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    char buffer[8] = {};
    EXPECT_EQ(5u, format_utf16(text, buffer, c.capacity));
    // Compares exactly `capacity` bytes, since no terminator marks the end of what was stored.
    EXPECT_EQ(c.stored, std::string(buffer, c.capacity));
  }
}

// `memory` may hold more units than `count`, so that reading past the count changes the output and
// is noticed.
struct SpanCase {
  std::vector<uint16_t> memory;
  uint32_t count;
  std::string expected;
};

TEST(Utf16SpanFormatter, StopsAtTheCountOrTheFirstZero) {
  // In the case with 0xD83D as the last counted unit, its other half 0xDE00 lies just beyond the
  // count. The expected EF BF BD shows that the formatter did not look there to complete the pair.
  const SpanCase cases[] = {
      {{0x0041, 0x0042, 0x0043}, 2, bytes("41 42")},
      {{0x0041, 0x0000, 0x0043}, 3, bytes("41")},
      {{0x0041}, 0, ""},
      {{0x0041, 0xD83D, 0xDE00}, 2, bytes("41 EF BF BD")},
      {{0x0041, 0xD83D, 0x0000}, 3, bytes("41 EF BF BD")},
      {{0xD83D, 0xDE00, 0x0041}, 2, bytes("F0 9F 98 80")},
      {{0xD83D, 0x0041, 0x0042}, 3, bytes("F0 9F 91 81 42")},
      {{0xDE00, 0x0041}, 2, bytes("ED B8 80 41")},
      {{0x20AC, 0x0041}, 1, bytes("E2 82 AC")},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(hex_bytes(c.expected));
    Utf16Span span{c.memory.data(), c.count};
    EXPECT_EQ("", check_formatter(format_utf16_span, &span, c.expected));
  }
  // An empty span may have a null pointer, which must not be read.
  Utf16Span nothing{nullptr, 0};
  EXPECT_EQ("", check_formatter(format_utf16_span, &nothing, ""));
}

struct Utf32Case {
  std::vector<int32_t> code_points;  // the terminating 0 is added
  std::string expected;
};

TEST(Utf32Formatter, EncodesEveryValueWithoutValidation) {
  // Values outside Unicode are encoded by the same bit steps: 0x110000 gives F4 90 80 80, and
  // 0x7FFFFFFF fills the lead byte to FF. Negative values count as below 0x80 and give their low
  // byte alone, so -128 is 80 and INT32_MIN is 00. That last one is a byte of output and not the
  // end of the text, because the unit itself is not zero.
  const Utf32Case cases[] = {
      {{}, ""},
      {{0x41, 0xE9, 0x20AC, 0x1F600}, bytes("41 C3 A9 E2 82 AC F0 9F 98 80")},
      {{0x10FFFF}, bytes("F4 8F BF BF")},
      {{0x110000}, bytes("F4 90 80 80")},
      {{0xD800}, bytes("ED A0 80")},
      {{0x7FFFFFFF}, bytes("FF BF BF BF")},
      {{-1}, bytes("FF")},
      {{-128}, bytes("80")},
      {{INT32_MIN}, bytes("00")},
      {{0x41, 0x1F600}, bytes("41 F0 9F 98 80")},
  };
  for (const Utf32Case& c : cases) {
    SCOPED_TRACE(hex_bytes(c.expected));
    std::vector<int32_t> text = c.code_points;
    text.push_back(0);
    EXPECT_EQ("", check_formatter(format_utf32, text.data(), c.expected));
  }
}

struct CharSpanCase {
  std::string memory;
  uint32_t count;
  std::string expected;
};

TEST(CharSpanFormatter, CopiesUpToTheCountOrTheFirstZero) {
  // Bytes are copied without a check for valid UTF-8, as the lone FF shows. The string with an
  // embedded zero is built with an explicit length, because a literal alone would end at that
  // zero.
  const CharSpanCase cases[] = {
      {"abc", 3, "abc"}, {"abcd", 2, "ab"},       {std::string("a\0c", 3), 3, "a"},
      {"abc", 0, ""},    {"abcdef", 6, "abcdef"}, {"\xC3\xA9\xFF", 3, "\xC3\xA9\xFF"},
  };
  for (const CharSpanCase& c : cases) {
    SCOPED_TRACE(c.expected);
    ByteSpan span{reinterpret_cast<const uint8_t*>(c.memory.data()), c.count};
    EXPECT_EQ("", check_formatter(format_char_span, &span, c.expected));
  }
  ByteSpan nothing{nullptr, 0};
  EXPECT_EQ("", check_formatter(format_char_span, &nothing, ""));
}

TEST(Utf16Decoding, UsesOneOrTwoUnits) {
  struct Case {
    uint16_t first, second;
    int32_t code_point;
    uint32_t units;
  };
  // A second unit of 0 means that nothing follows, so a high surrogate then gives U+FFFD and uses
  // one unit. With any other second unit it uses two: 0xD83D and 0x0041 make 0x1F441. A first unit
  // that is not a high surrogate is returned unchanged and uses one, even when a low surrogate
  // follows.
  const Case cases[] = {
      {0xD83D, 0xDE00, 0x1F600, 2}, {0xD83D, 0x0000, 0xFFFD, 1},   {0x0041, 0x0042, 0x41, 1},
      {0xD800, 0xDC00, 0x10000, 2}, {0xDBFF, 0xDFFF, 0x10FFFF, 2}, {0xD83D, 0x0041, 0x1F441, 2},
      {0xDC00, 0xDC00, 0xDC00, 1},  {0xDBFF, 0x0000, 0xFFFD, 1},   {0xDC00, 0x0000, 0xDC00, 1},
      {0x0000, 0x0041, 0x0000, 1},  {0xFFFF, 0xDC00, 0xFFFF, 1},   {0xD7FF, 0xDC00, 0xD7FF, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
    // A start value no case expects, so a function that failed to set the count would be caught.
    uint32_t units = 99;
    EXPECT_EQ(c.code_point, utf16_to_code_point(c.first, c.second, &units));
    EXPECT_EQ(c.units, units);
  }
}

TEST(Utf8Encoding, WritesOneToFourBytesAndNothingElse) {
  struct Case {
    int32_t code_point;
    std::string expected;
  };
  const Case cases[] = {
      {0x00, bytes("00")},
      {0x7F, bytes("7F")},
      {0x80, bytes("C2 80")},
      {0x7FF, bytes("DF BF")},
      {0x800, bytes("E0 A0 80")},
      {0xFFFF, bytes("EF BF BF")},
      {0x10000, bytes("F0 90 80 80")},
      {0x1F600, bytes("F0 9F 98 80")},
      {0x7FFFFFFF, bytes("FF BF BF BF")},
      {-1, bytes("FF")},
      {0xDFFF, bytes("ED BF BF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code_point);
    // Longer than the four bytes the longest encoding takes, so the marks left at the end reveal a
    // write past the encoded length.
    char buffer[6] = {'#', '#', '#', '#', '#', '#'};
    uint32_t count = 99;
    code_point_to_utf8(buffer, &count, c.code_point);
    // Stops on a wrong count, because the lines below use it as a length and subtract it from 6.
    ASSERT_EQ(c.expected.size(), count);
    EXPECT_EQ(c.expected, std::string(buffer, count));
    EXPECT_EQ(std::string(6 - count, '#'), std::string(buffer + count, 6 - count));
  }
}

// The conversion steps state the rules: the formatters, with their fast path
// for ASCII runs, must give what a plain step-by-step walk gives.
std::string walk_utf16(const std::vector<uint16_t>& units, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && units[i] != 0;) {
    // At the last counted unit the next one is taken as 0, the same signal as the end of the text,
    // so a pair split by the count is not joined.
    uint16_t next = i + 1 < count ? units[i + 1] : 0;
    uint32_t used;
    int32_t code_point = utf16_to_code_point(units[i], next, &used);
    char encoded[4];
    uint32_t n;
    code_point_to_utf8(encoded, &n, code_point);
    out.append(encoded, n);
    // Moves on by 2 after a joined pair, so its second half is not decoded again.
    i += used;
  }
  return out;
}

uint16_t random_unit(std::mt19937& random) {
  // Five of eight draws are ASCII, which makes runs long enough for the fast path. The rest break
  // them: surrogates in any order, arbitrary units, and two-byte characters with a zero now and
  // then to end the text early.
  switch (random() % 8) {
    case 0:
      return static_cast<uint16_t>(0xD800 + random() % 0x800);
    case 1:
      return static_cast<uint16_t>(random());
    case 2:
      return random() % 16 == 0 ? 0 : static_cast<uint16_t>(0x80 + random() % 0x780);
    default:
      return static_cast<uint16_t>(1 + random() % 0x7F);
  }
}

TEST(Utf16Formatters, AgreeWithTheConversionSteps) {
  std::mt19937 random(4242);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint16_t> units(random() % 48);
    for (uint16_t& unit : units) {
      unit = random_unit(random);
    }
    // The count may be anything from 0 to the full size, so it often ends in the middle of a run
    // or between two surrogates.
    uint32_t count = units.empty() ? 0 : static_cast<uint32_t>(random() % (units.size() + 1));
    Utf16Span span{units.data(), count};
    ASSERT_EQ("", check_formatter(format_utf16_span, &span, walk_utf16(units, count))) << "round " << round;

    // The same units again, now ended by a zero in place of a count, so both formatters are
    // checked on the same input. The walk may be given the full size because it stops at that
    // zero.
    std::vector<uint16_t> text(units.begin(), units.begin() + count);
    text.push_back(0);
    ASSERT_EQ("", check_formatter(format_utf16, text.data(), walk_utf16(text, text.size()))) << "round " << round;
  }
}

}  // namespace
