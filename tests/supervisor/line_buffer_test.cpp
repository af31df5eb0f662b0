// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "supervisor/line_buffer.h"

// A failed allocation must come back as null here, not end the test program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// One round of the receiving cycle: the test copies bytes to the cursor, splits them, compares the
// lines and compacts the buffer, which leaves only pending for the next round. A terminator
// directly after another one gives no line, so "one\n\nrest" yields just "one", but a newline that
// opens a chunk with nothing pending yields an empty line.
struct Chunk {
  std::string bytes;               // received at the cursor
  std::vector<std::string> lines;  // the complete lines it gives
  std::string pending;             // the unfinished rest afterwards
};

// The chunks pass through one buffer in order, so each builds on what the earlier ones left:
// "first ha" gives no line, then "lf\n" completes "first half".
struct SplitCase {
  const char* name;
  std::vector<Chunk> chunks;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

using namespace std::string_literals;

// Literals with a NUL inside need the s suffix: converted from a plain literal, the string would
// end at the first NUL.
const SplitCase split_cases[] = {
    {"TwoTerminatedLines", {{"one\ntwo\n", {"one", "two"}, ""}}},
    {"BlankLineAfterALineEndsNoOtherLine", {{"one\n\nrest", {"one"}, "rest"}}},
    {"NulEndsALine", {{"one\0two\0"s, {"one", "two"}, ""}}},
    {"NulThenNewlineEndOneLine", {{"one\0\ntwo\n"s, {"one", "two"}, ""}}},
    {"LineAcrossTwoChunks", {{"first ha", {}, "first ha"}, {"lf\n", {"first half"}, ""}}},
    {"ChunkStartingWithNewlineWithNothingPending", {{"\nafter\n", {"", "after"}, ""}}},
    {"ChunkStartingWithNewlineEndsThePendingLine", {{"pend", {}, "pend"}, {"\n\nnext\n", {"pend", "next"}, ""}}},
    {"EmptyChunkChangesNothing", {{"keep", {}, "keep"}, {"", {}, "keep"}}},
    {"CarriageReturnIsOrdinary", {{"dos\r\nline\r", {"dos\r"}, "line\r"}}},
    {"TailMovesToTheStart", {{"a\nbc", {"a"}, "bc"}, {"d\ne", {"bcd"}, "e"}}},
};

class LineSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplit, CutsChunksIntoLinesInPlace) {
  char storage[64];
  LineBuffer buffer;
  line_buffer_init(&buffer, storage, sizeof storage);
  LineList list = {};
  for (const Chunk& chunk : GetParam().chunks) {
    // Pending bytes take up room: with 4 of the 64 kept, the next chunk may have 60. The assertion
    // keeps the memcpy inside storage.
    uint32_t room = buffer.capacity - static_cast<uint32_t>(buffer.cursor - buffer.start);
    ASSERT_LE(chunk.bytes.size(), room);
    memcpy(buffer.cursor, chunk.bytes.data(), chunk.bytes.size());
    uint32_t length = static_cast<uint32_t>(chunk.bytes.size());
    uint32_t lines = 0;
    ASSERT_EQ(line_list_split(&list, &buffer, length, &lines), LINE_SPLIT_DONE);
    // Each entry reads as a C string because the split put a NUL over its terminator. Copy the
    // lines before compacting, which moves the tail over the same storage.
    std::vector<std::string> found(list.entries, list.entries + lines);
    EXPECT_EQ(found, chunk.lines);
    line_buffer_compact(&buffer, length, list.entries, lines);
    EXPECT_EQ(std::string(buffer.start, buffer.cursor), chunk.pending);
  }
  line_list_release(&list);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineSplit, ::testing::ValuesIn(split_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Room counts entries, not lines: the unfinished tail takes one too, even when empty. So "a\nb\n"
// needs 3 entries for its 2 lines, and an empty chunk needs 1.
struct RoomCase {
  const char* name;
  std::string chunk;
  uint32_t room;
  bool fits;
  uint32_t count;  // lines on success, entries needed otherwise
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

const RoomCase room_cases[] = {
    {"NoListNeverWritten", "a\nb\n", 0, false, 3},
    {"NoListEmptyChunk", "", 0, false, 1},
    {"OneEntryHoldsOnlyTheTail", "tail", 1, true, 0},
    {"OneEntryTooFewForALine", "a\n", 1, false, 2},
    {"ExactRoom", "a\nb\nc", 3, true, 2},
    {"OneShort", "a\nb\nc\n", 3, false, 4},
};

class LineSplitRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(LineSplitRoom, WritesNoEntryBeyondTheRoom) {
  const RoomCase& c = GetParam();
  char storage[32];
  // The bytes go in first, so this relies on line_buffer_init leaving storage as it is and the
  // cursor at its start.
  memcpy(storage, c.chunk.data(), c.chunk.size());
  LineBuffer buffer;
  line_buffer_init(&buffer, storage, sizeof storage);
  char sentinel = 0;
  // No case needs more than 4 entries, so a write just past the room lands in a spare one and
  // shows as a changed pointer.
  std::vector<char*> entries(8, &sentinel);
  uint32_t count = c.room;
  bool fits =
      line_buffer_split(&buffer, static_cast<uint32_t>(c.chunk.size()), c.room == 0 ? nullptr : entries.data(), &count);
  EXPECT_EQ(fits, c.fits);
  EXPECT_EQ(count, c.count);
  for (size_t i = c.room; i < entries.size(); ++i) EXPECT_EQ(entries[i], &sentinel) << "entry " << i;
  // Terminators are NUL now; a second split with enough room finds the same lines.
  uint32_t again = 8;
  ASSERT_TRUE(line_buffer_split(&buffer, static_cast<uint32_t>(c.chunk.size()), entries.data(), &again));
  // A failed first split reported entries, one more than the lines: OneShort asks for 4, then
  // finds 3.
  EXPECT_EQ(again, fits ? c.count : c.count - 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineSplitRoom, ::testing::ValuesIn(room_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The list keeps the room it really has: a chunk reallocates only when it
// needs more entries than that, not whenever it has more lines than the chunk
// before it.
TEST(LineList, GrowsOnlyWhenAChunkNeedsMoreEntries) {
  struct Step {
    const char* chunk;
    uint32_t room_after;
  };
  // Three lines and the tail take 4 entries, enough for the next two chunks as well; five lines
  // and the tail raise the room to exactly 6.
  const Step steps[] = {{"a\nb\nc\n", 4}, {"d\n", 4}, {"e\nf\ng\n", 4}, {"h\ni\nj\nk\nl\n", 6}, {"m\n", 6}};
  char storage[64];
  LineBuffer buffer;
  line_buffer_init(&buffer, storage, sizeof storage);
  LineList list = {};
  for (const Step& step : steps) {
    size_t length = strlen(step.chunk);
    memcpy(buffer.cursor, step.chunk, length);
    uint32_t lines = 0;
    ASSERT_EQ(line_list_split(&list, &buffer, static_cast<uint32_t>(length), &lines), LINE_SPLIT_DONE);
    EXPECT_EQ(list.room, step.room_after) << step.chunk;
    line_buffer_compact(&buffer, static_cast<uint32_t>(length), list.entries, lines);
  }
  line_list_release(&list);
  EXPECT_EQ(list.entries, nullptr);
  EXPECT_EQ(list.room, 0u);
}

TEST(LineList, FailedAllocationLeavesNoListAndNoRoom) {
  LineList list = {};
  // Gives the list a block to lose, so that the failure below must clear an existing list.
  ASSERT_TRUE(line_list_reserve(&list, 4));
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  // Only the soft limit changes, since an unprivileged process could not raise a lowered hard
  // limit again.
  rlimit tight = saved;
  tight.rlim_cur = 1 << 20;  // far below what the process already maps
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  // The result is checked only after the limit is restored, because a failing assertion needs
  // memory for its message.
  bool reserved = line_list_reserve(&list, UINT32_MAX);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(list.entries, nullptr);
  EXPECT_EQ(list.room, 0u);

  // Without a list the next chunk is split into a new one of its own size.
  char storage[16] = "x\ny\n";
  LineBuffer buffer;
  line_buffer_init(&buffer, storage, sizeof storage);
  uint32_t lines = 0;
  ASSERT_EQ(line_list_split(&list, &buffer, 4, &lines), LINE_SPLIT_DONE);
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(list.room, 3u);
  line_list_release(&list);
}

}  // namespace
