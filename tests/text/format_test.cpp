// SPDX-License-Identifier: MIT
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatter_check.h"
#include "text/format.h"
#include "text/format_integer.h"

// Defined in format_child_side.cpp, built as a child's code is.
size_t format_start_failure_report(char* buffer, size_t capacity, int error);

namespace {

// One pattern with its arguments. A FormatPair holds a formatter and a pointer to the value, so
// what the pairs point at must live until the check is done.
struct EngineCase {
  const char* name;
  const char* pattern;
  std::vector<FormatPair> pairs;
  std::string expected;
};

// These live at namespace scope so that pairs can point at them. Strings are passed as the
// character pointer itself, numbers and booleans by address.
const char* const var_w = "/var/w";
const char* const entry = "entry";
const char* const letter_a = "A";
const char* const ab = "ab";
const int32_t seven = 7;
const int32_t two = 2;
const uint8_t false_byte = 0;
// Not 1 on purpose: any non-zero byte must read as true.
const uint8_t true_byte = 3;
const char* const digits[] = {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10"};

// Eleven pairs are the fewest for which "{10}" names one. An engine that read a single digit would
// pick pair 1 and give "d1".
std::vector<FormatPair> eleven_strings() {
  std::vector<FormatPair> pairs;
  for (const char* text : digits) {
    pairs.push_back({format_string, text});
  }
  return pairs;
}

TEST(FormatInto, GivesTheWholeTextItsLengthAndEveryPrefix) {
  // A second opening brace inside a placeholder ends it, drops its digits and stands for one
  // literal brace: "{12{z" gives "{z", and "{{" is the same rule with no digits. A placeholder
  // still open at the end of the pattern gives nothing, and an empty one names pair 0. Closing
  // braces outside a placeholder are ordinary text.
  const std::vector<EngineCase> cases = {
      {"join", "{0}/{1}", {{format_string, var_w}, {format_string, entry}}, "/var/w/entry"},
      {"empty pattern", "", {}, ""},
      {"literal only", "plain text", {}, "plain text"},
      {"double brace", "{{x}", {}, "{x}"},
      {"brace drops digits", "{12{z", {}, "{z"},
      {"closing braces are literal", "}}", {}, "}}"},
      {"open placeholder at the end", "ab{0", {{format_string, ab}}, "ab"},
      {"empty number is pair 0", "x{}y", {{format_string, letter_a}}, "xAy"},
      {"leading zero", "{01}", {{format_string, ab}, {format_string, letter_a}}, "A"},
      {"any order, false", "{1} and {0}", {{format_int32, &seven}, {format_bool, &false_byte}}, "false and 7"},
      {"any order, true", "{1} and {0}", {{format_int32, &seven}, {format_bool, &true_byte}}, "true and 7"},
      {"pair used many times", "{0}{0}{0}", {{format_string, ab}}, "ababab"},
      {"two-digit number", "{10}", eleven_strings(), "d10"},
      {"start-failure report",
       "56921BED-4AF9-4F9F-9E68-F69FF07D33C8 {0}\n",
       {{format_int32, &two}},
       "56921BED-4AF9-4F9F-9E68-F69FF07D33C8 2\n"},
      {"empty string value", "[{0}]", {{format_string, ""}}, "[]"},
      {"pair unused", "none", {{format_string, ab}}, "none"},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The pair count is passed separately because the engine gets only a pointer to the table.
    EXPECT_EQ("", check_engine(c.pattern, c.pairs.data(), static_cast<uint32_t>(c.pairs.size()), c.expected));
  }
}

// The exact truncations that callers see through the variadic form.
TEST(FormatInto, VariadicFormCutsAndTerminates) {
  struct Case {
    size_t capacity;
    const char* stored;
  };
  // The result counts the terminator: "/var/w/entry" has 12 characters, so 13 is returned and 13
  // is the smallest capacity that holds it all. At 12 one byte goes to the terminator and 11
  // characters remain. The result is the same at each capacity, so a caller detects a cut by
  // comparing the two.
  const Case cases[] = {{64, "/var/w/entry"}, {13, "/var/w/entry"}, {12, "/var/w/entr"}, {8, "/var/w/"}, {1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    char buffer[64];
    EXPECT_EQ(13u, format_into(buffer, c.capacity, "{0}/{1}", format_string, var_w, format_string, entry));
    EXPECT_STREQ(c.stored, buffer);
  }
  // With capacity 0 a null buffer is allowed, and the call only measures.
  EXPECT_EQ(13u, format_into(nullptr, 0, "{0}/{1}", format_string, var_w, format_string, entry));

  char buffer[8];
  // The filler shows where writing stops. "ababab" needs 7 bytes, but at capacity 2 only 'a' and
  // the terminator are stored, and the bytes after them must still be 'q'.
  memset(buffer, 'q', sizeof buffer);
  EXPECT_EQ(7u, format_into(buffer, 2, "{0}{0}{0}", format_string, ab));
  EXPECT_EQ(std::string("a\0qq", 4), std::string(buffer, 4));
}

// A placeholder that names no passed pair, or that is no decimal number,
// yields nothing and reads no pair: the table of pairs is followed by one
// that must never be used.
TEST(FormatInto, PlaceholderBeyondThePairsYieldsNothing) {
  const FormatPair pairs[] = {{format_string, "zero"}, {format_string, "one"}, {format_string, "POISON"}};
  // One less than the table holds, so reading pair 2 would put "POISON" into the output instead of
  // failing unseen.
  const uint32_t count = 2;
  struct Case {
    const char* pattern;
    const char* expected;
  };
  // 4294967296 and 4294967297 are 2^32 and 2^32 + 1: a number kept in 32 bits without a range
  // check would wrap to 0 and 1 and print a real pair. Leading zeros do no harm, so "{0000000001}"
  // is still pair 1. In "[{2{1}]" the second brace drops the 2 and becomes literal, which leaves
  // "1}" as plain text.
  const Case cases[] = {
      {"[{2}]", "[]"},
      {"[{3}]", "[]"},
      {"[{20}]", "[]"},
      {"[{4294967296}]", "[]"},
      {"[{4294967297}]", "[]"},
      {"[{99999999999999999999999999}]", "[]"},
      {"[{a}]", "[]"},
      {"[{0a}]", "[]"},
      {"[{-1}]", "[]"},
      {"[{ 1}]", "[]"},
      {"[{1}{2}{0}]", "[onezero]"},
      {"[{0000000001}]", "[one]"},
      {"[{2{1}]", "[{1}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ("", check_engine(c.pattern, pairs, count, c.expected));
  }
  // With no pairs the table may be null, since even pair 0 is out of range.
  EXPECT_EQ("", check_engine("[{0}]", nullptr, 0, "[]"));

  char buffer[16];
  // One pair is passed, so number 1 is just past the end. The 3 is "[]" and its terminator.
  EXPECT_EQ(3u, format_into(buffer, sizeof buffer, "[{1}]", format_string, "x"));
  EXPECT_STREQ("[]", buffer);
  EXPECT_EQ(3u, format_into(buffer, sizeof buffer, "[{0}]"));
  EXPECT_STREQ("[]", buffer);
}

// Records what the engine hands to a formatter.
struct Call {
  // A null destination with capacity 0 stands for a call that only measures.
  const char* destination;
  size_t capacity;
};
// Shared by the recording formatter and the test, which has to clear it before each case or calls
// of the last case would be counted again.
std::vector<Call> calls;

// Passes on to the real string formatter after recording, so the engine gets a true length back
// and places the next piece where it normally would.
size_t format_recorded(const void* value, char* destination, size_t capacity) {
  calls.push_back({destination, capacity});
  return format_string(value, destination, capacity);
}

TEST(FormatInto, HandsEachFormatterTheRoomLeftOrNothing) {
  struct Case {
    const char* pattern;
    size_t capacity;
    std::vector<Call> expected;  // destination as an offset into the buffer
  };
  char buffer[16];
  // The value has 4 characters. At capacity 6 the first call gets offset 0 with 6 bytes and the
  // second offset 4 with the 2 that remain. The room handed over includes the byte the terminator
  // will take: "abc" at capacity 4 leaves 1. With no room left the formatter is still called, with
  // null and 0, because its length counts towards the result. Dropped placeholders cause no call.
  const Case cases[] = {
      {"abc{0}", 16, {{buffer + 3, 13}}},
      {"abc{0}", 4, {{buffer + 3, 1}}},
      {"abc{0}", 3, {{nullptr, 0}}},
      {"abc{0}", 0, {{nullptr, 0}}},
      {"{0}{0}", 6, {{buffer, 6}, {buffer + 4, 2}}},
      {"{0}{0}", 4, {{buffer, 4}, {nullptr, 0}}},
      {"ab{0", 16, {}},
      {"{0{0}", 16, {}},
      {"{{{0}", 16, {{buffer + 1, 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " capacity " + std::to_string(c.capacity));
    calls.clear();
    format_into(c.capacity == 0 ? nullptr : buffer, c.capacity, c.pattern, format_recorded, "wxyz");
    // Must be an assertion that stops, because the loop below indexes both lists by the same
    // counter.
    ASSERT_EQ(c.expected.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(c.expected[i].destination, calls[i].destination) << "call " << i;
      EXPECT_EQ(c.expected[i].capacity, calls[i].capacity) << "call " << i;
    }
  }
}

TEST(BasicFormatters, KeepTheContractAtEveryCapacity) {
  struct Case {
    const char* name;
    Formatter formatter;
    const void* value;
    std::string expected;
  };
  // INT32_MIN is listed beside its neighbour -2147483647 because negating it overflows int32_t,
  // while the neighbour negates without trouble.
  const int32_t zero = 0, minus_seven = -7, largest = 2147483647, minus_largest = -2147483647, smallest = INT32_MIN,
                minus_12345 = -12345, ten = 10, ninety_nine = 99, hundred = 100;
  const uint8_t one = 1, all_bits = 255;
  // Bytes above 0x7F must come through unchanged, and 1, 3 and 255 must all print "true".
  const Case cases[] = {
      {"string", format_string, "hello", "hello"},
      {"empty string", format_string, "", ""},
      {"string with high bytes", format_string, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"false", format_bool, &false_byte, "false"},
      {"true from 1", format_bool, &one, "true"},
      {"true from 3", format_bool, &true_byte, "true"},
      {"true from 255", format_bool, &all_bits, "true"},
      {"int32 0", format_int32, &zero, "0"},
      {"int32 -7", format_int32, &minus_seven, "-7"},
      {"int32 10", format_int32, &ten, "10"},
      {"int32 99", format_int32, &ninety_nine, "99"},
      {"int32 100", format_int32, &hundred, "100"},
      {"int32 max", format_int32, &largest, "2147483647"},
      {"int32 -max", format_int32, &minus_largest, "-2147483647"},
      {"int32 min", format_int32, &smallest, "-2147483648"},
      {"int32 -12345", format_int32, &minus_12345, "-12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", check_formatter(c.formatter, c.value, c.expected));
  }
}

TEST(FormatInto, WorksInCodeBuiltWithoutExceptions) {
  struct Case {
    int error;
    size_t capacity;
    size_t result;
    const char* stored;
  };
  // The report is 36 characters of identifier, a space, the number, a newline and the terminator,
  // so a one-digit error needs 40 bytes. INT32_MIN has 11 characters and needs 50. At capacity 39
  // the newline is what gets lost, while the result stays 40.
  const Case cases[] = {
      {2, 256, 40, "56921BED-4AF9-4F9F-9E68-F69FF07D33C8 2\n"},
      {110, 256, 42, "56921BED-4AF9-4F9F-9E68-F69FF07D33C8 110\n"},
      {INT32_MIN, 256, 50, "56921BED-4AF9-4F9F-9E68-F69FF07D33C8 -2147483648\n"},
      {2, 40, 40, "56921BED-4AF9-4F9F-9E68-F69FF07D33C8 2\n"},
      {2, 39, 40, "56921BED-4AF9-4F9F-9E68-F69FF07D33C8 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    char buffer[256];
    // The callee is in a source file built without exceptions and RTTI, so this call also shows
    // that the variadic form compiles and links there.
    EXPECT_EQ(c.result, format_start_failure_report(buffer, c.capacity, c.error));
    EXPECT_STREQ(c.stored, buffer);
  }
}

}  // namespace
