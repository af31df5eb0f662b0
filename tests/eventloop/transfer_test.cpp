// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "support.h"

namespace {

// Drives io_handle_transfer directly on hand-made handles over pipes, a temporary file and pure
// timers, without running a loop. The handle carries the state from one attempt to the next: the
// cursor advances, IO_END stays in the flags, and a wait request is rewritten. Each call is judged
// on two levels: the returned bool separates a system error from an outcome, and TransferResult
// then says whether the request is complete, goes on or has to wait. The tests share no
// descriptors, so they can run in any order.
struct Attempt {
  TransferResult result;
  uint32_t cursor;
  bool ended;
};

// A read request on a pipe: `available` bytes waiting, the writer still there
// or gone, and what two attempts in a row give.
struct ReadCase {
  const char* name;
  uint32_t available;
  bool writer_closed;
  uint32_t flags;
  uint32_t request;
  // Cursor value at which the request is satisfied. It may not exceed the 16 bytes of the buffer
  // in ReadOutcomes.
  uint32_t end;
  Attempt first;
  Attempt second;
};

// In the first case 5 of 10 bytes arrive and no hang-up is known, so the request continues at
// cursor 5; the second attempt then reads end of file and completes there. With IO_HANGUP set, the
// same short read is already the end. In the full read, 10 of 12 bytes complete the first request,
// and the next one gets the 2 left over.
const ReadCase read_cases[] = {
    {"short read, writer gone, no hang-up yet",
     5,
     true,
     IO_POLLABLE,
     IO_REQ_READ,
     10,
     {TRANSFER_CONTINUE, 5, false},
     {TRANSFER_COMPLETE, 5, true}},
    {"short read after a hang-up",
     5,
     true,
     IO_POLLABLE | IO_HANGUP,
     IO_REQ_READ,
     10,
     {TRANSFER_COMPLETE, 5, true},
     {TRANSFER_COMPLETE, 0, true}},
    {"partial option, writer present",
     5,
     false,
     IO_POLLABLE,
     IO_REQ_READ | IO_REQ_PARTIAL,
     10,
     {TRANSFER_COMPLETE, 5, false},
     {TRANSFER_PENDING, 0, false}},
    {"full read without the partial option",
     12,
     false,
     IO_POLLABLE,
     IO_REQ_READ,
     10,
     {TRANSFER_COMPLETE, 10, false},
     {TRANSFER_CONTINUE, 2, false}},
    {"empty pipe, writer present",
     0,
     false,
     IO_POLLABLE,
     IO_REQ_READ,
     10,
     {TRANSFER_PENDING, 0, false},
     {TRANSFER_PENDING, 0, false}},
    {"empty pipe, writer gone",
     0,
     true,
     IO_POLLABLE,
     IO_REQ_READ,
     10,
     {TRANSFER_COMPLETE, 0, true},
     {TRANSFER_COMPLETE, 0, true}},
    {"short read on a descriptor without readiness events",
     5,
     false,
     0,
     IO_REQ_READ,
     10,
     {TRANSFER_COMPLETE, 5, true},
     {TRANSFER_PENDING, 0, true}},
    {"nothing left to read",
     5,
     false,
     IO_POLLABLE,
     IO_REQ_READ,
     0,
     {TRANSFER_COMPLETE, 0, false},
     {TRANSFER_COMPLETE, 0, false}},
};

TEST(Transfer, ReadOutcomes) {
  for (const ReadCase& c : read_cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    std::vector<char> data(c.available, 'x');
    if (c.available != 0) {
      ASSERT_EQ(write(pipe.write_fd, data.data(), data.size()), ssize_t(c.available));
    }
    // Closing comes after the write: bytes already in the pipe stay readable, and end of file
    // shows only once they are drained.
    if (c.writer_closed) close_if_open(pipe.write_fd);
    unsigned char buffer[16] = {};
    IoHandle handle = pipe_handle(pipe.read_fd, c.request, buffer, c.end);
    handle.flags = c.flags;

    // Both attempts use the same handle with its flags untouched, so an IO_END from the first is
    // still seen after the second, even when that one is only pending.
    for (const Attempt& expected : {c.first, c.second}) {
      TransferResult result;
      int error = 0;
      // The assertion has to stop the test on failure, because result has no initial value to
      // compare.
      ASSERT_TRUE(io_handle_transfer(&handle, &result, &error)) << error;
      EXPECT_EQ(result, expected.result);
      EXPECT_EQ(handle.cursor, expected.cursor);
      EXPECT_EQ((handle.flags & IO_END) != 0, expected.ended);
      // Each case's second attempt starts a new request, as the loop would.
      if (result == TRANSFER_COMPLETE) handle.cursor = 0;
    }
  }
}

TEST(Transfer, WriteIntoAPipeWithoutReaderEndsTheStream) {
  // A write to a pipe without a reader raises SIGPIPE, which by default kills the process. With
  // the signal ignored, write fails with EPIPE instead.
  IgnoredSigpipe ignored;
  Pipe pipe;
  close_if_open(pipe.read_fd);
  unsigned char buffer[4] = {'a', 'b', 'c', 'd'};
  IoHandle handle = pipe_handle(pipe.write_fd, IO_REQ_WRITE, buffer, 4);
  TransferResult result;
  int error = 0;
  // The broken pipe counts as an outcome, not as a failure: the call returns true and the request
  // completes with nothing written and IO_END set.
  ASSERT_TRUE(io_handle_transfer(&handle, &result, &error));
  EXPECT_EQ(result, TRANSFER_COMPLETE);
  EXPECT_EQ(handle.cursor, 0u);
  EXPECT_TRUE(handle.flags & IO_END);
}

TEST(Transfer, WriteLargerThanThePipeContinuesThenWaits) {
  Pipe pipe;
  int capacity = fcntl(pipe.write_fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // The data exceeds the capacity, so one write cannot take it all. A capacity of 65536 gives
  // 100000 bytes, of which 34464 stay behind.
  std::vector<unsigned char> data(capacity + 34464, 'y');
  for (uint32_t request : {uint32_t{IO_REQ_WRITE}, IO_REQ_WRITE | IO_REQ_PARTIAL}) {
    SCOPED_TRACE(request);
    // Each request needs an empty pipe, since the previous round leaves its own full.
    Pipe fresh;
    IoHandle handle = pipe_handle(fresh.write_fd, request, data.data(), uint32_t(data.size()));
    TransferResult result;
    int error = 0;
    ASSERT_TRUE(io_handle_transfer(&handle, &result, &error));
    EXPECT_EQ(result, request & IO_REQ_PARTIAL ? TRANSFER_COMPLETE : TRANSFER_CONTINUE);
    EXPECT_EQ(handle.cursor, uint32_t(capacity));
    // The cursor is not reset, so this attempt goes on behind the bytes already written. The pipe
    // is full and nothing moves, hence even the partial request is pending now.
    ASSERT_TRUE(io_handle_transfer(&handle, &result, &error));
    EXPECT_EQ(result, TRANSFER_PENDING);
    EXPECT_EQ(handle.cursor, uint32_t(capacity));
    EXPECT_FALSE(handle.flags & IO_END);
  }
}

TEST(Transfer, FailuresLeaveTheHandleAlone) {
  Pipe pipe;
  unsigned char buffer[4] = {};
  struct Case {
    const char* name;
    int fd;
    uint32_t request;
    uint32_t flags;
    int error;
  } cases[] = {
      {"read from the write end", pipe.write_fd, IO_REQ_READ, IO_POLLABLE, EBADF},
      {"write into the read end", pipe.read_fd, IO_REQ_WRITE, IO_POLLABLE, EBADF},
      {"positioned handle on a pipe", pipe.read_fd, IO_REQ_READ, IO_POLLABLE | IO_POSITIONED, ESPIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoHandle handle = pipe_handle(c.fd, c.request, buffer, 4);
    handle.flags = c.flags;
    // Any offset but all ones asks for a seek, which a pipe refuses with ESPIPE.
    handle.offset = 0;
    // Starting at 1 rather than 0 makes a cursor that was reset on failure visible.
    handle.cursor = 1;
    TransferResult result;
    int error = 0;
    EXPECT_FALSE(io_handle_transfer(&handle, &result, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(handle.cursor, 1u);
    EXPECT_EQ(handle.flags, c.flags);
  }
}

TEST(Transfer, PositionedHandles) {
  char path[] = "/tmp/eventloop_transfer_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file lives on until the descriptor is closed, so no name is left behind even when an
  // assertion ends the test early.
  unlink(path);
  ASSERT_EQ(write(fd, "abcdefghij", 10), 10);

  unsigned char buffer[8] = {};
  IoHandle handle = pipe_handle(fd, IO_REQ_READ, buffer, 4);
  handle.flags = IO_POSITIONED;
  // The write left the descriptor's position at 10, the end of the file. Only a read placed at
  // offset 3 can return "defg".
  handle.offset = 3;
  TransferResult result;
  int error = 0;
  ASSERT_TRUE(io_handle_transfer(&handle, &result, &error));
  EXPECT_EQ(result, TRANSFER_COMPLETE);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buffer), 4), "defg");

  // An attempt that goes on after a short transfer continues at offset plus
  // cursor, where the bytes from cursor belong.
  handle.cursor = 2;
  // Clearing the last two bytes keeps the earlier result from passing again; the read has to fetch
  // "fg" from position 3 + 2 = 5.
  buffer[2] = buffer[3] = 0;
  ASSERT_TRUE(io_handle_transfer(&handle, &result, &error));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buffer), 4), "defg");

  // All ones leaves the position where the descriptor has it.
  ASSERT_EQ(lseek(fd, 8, SEEK_SET), 8);
  handle.offset = -1;
  handle.cursor = 0;
  ASSERT_TRUE(io_handle_transfer(&handle, &result, &error));
  EXPECT_EQ(handle.cursor, 2u);
  EXPECT_TRUE(handle.flags & IO_END) << "a short read without readiness events ends the stream";
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buffer), 2), "ij");

  // A positioned pipe handle with all ones makes no seek, so it cannot fail with ESPIPE.
  Pipe pipe;
  pipe.put("zz");
  IoHandle unpositioned = pipe_handle(pipe.read_fd, IO_REQ_READ, buffer, 2);
  // The offset is not set here, so the test relies on pipe_handle leaving it at all ones.
  unpositioned.flags |= IO_POSITIONED;
  ASSERT_TRUE(io_handle_transfer(&unpositioned, &result, &error));
  EXPECT_EQ(result, TRANSFER_COMPLETE);
  close(fd);
}

TEST(Transfer, CodesWithoutTransfer) {
  Pipe pipe;
  pipe.put("data");
  struct Case {
    uint32_t request;
    TransferResult result;
    // A wait request turns into IO_REQ_WAITED and loses its option bits; the codes that do nothing
    // keep theirs.
    uint32_t request_after;
  } cases[] = {
      {IO_REQ_WAIT | IO_REQ_PARTIAL, TRANSFER_PENDING, IO_REQ_WAITED},
      {IO_REQ_WAIT | IO_REQ_DEFER, TRANSFER_PENDING, IO_REQ_WAITED},
      {IO_REQ_WAITED, TRANSFER_COMPLETE, IO_REQ_WAITED},
      {0, TRANSFER_PENDING, 0},
      {3, TRANSFER_PENDING, 3},
      {7, TRANSFER_PENDING, 7},
      {9, TRANSFER_PENDING, 9},
      {15 | IO_REQ_PARTIAL, TRANSFER_PENDING, 15 | IO_REQ_PARTIAL},
  };
  unsigned char buffer[4] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    IoHandle handle = pipe_handle(pipe.read_fd, c.request, buffer, 4);
    TransferResult result;
    int error = 0;
    ASSERT_TRUE(io_handle_transfer(&handle, &result, &error));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(handle.request, c.request_after);
    EXPECT_EQ(handle.cursor, 0u);
  }
  char left[8];
  // All cases share one pipe, so a byte taken by any of them would be missing from the 4 here.
  EXPECT_EQ(read(pipe.read_fd, left, sizeof left), 4) << "no code but read consumed anything";
}

TEST(Transfer, PureTimers) {
  struct Case {
    int64_t timeout_ns;
    uint32_t request;
    TransferResult result;
    uint32_t cursor;
  } cases[] = {
      {0, IO_REQ_READ, TRANSFER_COMPLETE, 7},
      {0, 0, TRANSFER_COMPLETE, 7},
      {1'000'000, IO_REQ_READ, TRANSFER_PENDING, 0},
      {1'000'000, IO_REQ_WAITED, TRANSFER_PENDING, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_ns);
    IoHandle handle = pure_timer(c.timeout_ns, c.request);
    // A timer moves no bytes, so completion shows as the cursor jumping to end: 7 for a zero
    // timeout, whatever the request. With time left it stays 0, even for IO_REQ_WAITED, which
    // completes at once on a descriptor.
    handle.end = 7;
    TransferResult result;
    int error = 0;
    ASSERT_TRUE(io_handle_transfer(&handle, &result, &error));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(handle.cursor, c.cursor);
  }
}

}  // namespace
