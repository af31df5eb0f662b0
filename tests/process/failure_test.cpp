// SPDX-License-Identifier: MIT
#include "process/failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cstddef>

namespace {

// Pins the numbers and texts of the failure kinds and the memory layout of the Failure record, so
// that reordering kinds, rewording a text or changing a field breaks a test.
struct KindCase {
  uint32_t kind;
  const char* text;
};

TEST(FailureKindText, EveryKindKeepsItsNumberAndText) {
  const KindCase cases[] = {
      {FAILURE_STDIN_REQUEST, "stdin request failed"},
      {FAILURE_STDOUT_REQUEST, "stdout request failed"},
      {FAILURE_STDERR_REQUEST, "stderr request failed"},
      {FAILURE_TERMINATION_POLL_REQUEST, "termination poll request failed"},
      {FAILURE_CHILD_TERMINATION, "child termination failed"},
      {FAILURE_RETURN_CODE_COLLECTION, "collection of child return code failed"},
      {FAILURE_TERMINATION_WAIT, "wait for child termination failed"},
      {FAILURE_CHILD_START, "start of child process failed"},
      {FAILURE_SERVER_PIPE_CREATION, "server side pipe creation failed"},
      {FAILURE_CLIENT_PIPE_CREATION, "client side pipe creation failed"},
      {FAILURE_PIPE_CONNECTION, "pipe connection failed"},
      {FAILURE_PIPE_WAIT, "pipe wait failed"},
      {FAILURE_PIPE_SETUP, "pipe setup failed"},
      {FAILURE_JOB_CREATION, "job creation failed"},
      {FAILURE_JOB_SETUP, "job setup failed"},
      {FAILURE_JOB_ASSIGNMENT, "job assignment failed"},
      {FAILURE_THREAD_RESUMPTION, "thread resumption failed"},
      {FAILURE_ARGUMENT_LIST_TOO_LONG, "argument list too long"},
      {FAILURE_ENVIRONMENT_ALLOCATION, "environment block allocation failed"},
      {FAILURE_ALREADY_TERMINATED, "process already terminated"},
      {FAILURE_MACHINE_CREATION, "process machine creation failed"},
  };
  // A row's position is its expected number, so the rows must stay in numeric order. A kind
  // inserted in the middle fails from that row on.
  uint32_t expected_value = 0;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.kind, expected_value++);
    EXPECT_STREQ(failure_kind_text(c.kind), c.text);
  }
  // The last kind is 20. A kind added at the end changes this count and also the first unknown
  // value in the next test.
  EXPECT_EQ(expected_value, 21u);
}

TEST(FailureKindText, ValuesBeyondTheTableAreUnknown) {
  // 21 is the first value past the table. The last two would be negative as signed 32-bit numbers
  // and so slip past a signed upper bound check.
  const uint32_t cases[] = {21, 22, 1000, static_cast<uint32_t>(-1), 0x80000000u};
  for (uint32_t kind : cases) {
    SCOPED_TRACE(kind);
    EXPECT_STREQ(failure_kind_text(kind), "unknown failure");
  }
}

TEST(FailureRecord, TwoThirtyTwoBitFieldsInOrder) {
  EXPECT_EQ(sizeof(Failure), 8u);
  EXPECT_EQ(offsetof(Failure, kind), 0u);
  EXPECT_EQ(offsetof(Failure, system_error), 4u);
}

}  // namespace
