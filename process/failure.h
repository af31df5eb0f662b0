// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// Which step of a process-machine operation failed. The numbering and the
// texts are part of the interface: users print the text with the error number,
// and some kinds name steps that never occur on Linux but keep their slot so
// that every kind keeps its number.
enum FailureKind : uint32_t {
  FAILURE_STDIN_REQUEST = 0,
  FAILURE_STDOUT_REQUEST = 1,
  FAILURE_STDERR_REQUEST = 2,
  FAILURE_TERMINATION_POLL_REQUEST = 3,
  FAILURE_CHILD_TERMINATION = 4,
  FAILURE_RETURN_CODE_COLLECTION = 5,
  FAILURE_TERMINATION_WAIT = 6,
  FAILURE_CHILD_START = 7,
  FAILURE_SERVER_PIPE_CREATION = 8,
  FAILURE_CLIENT_PIPE_CREATION = 9,
  FAILURE_PIPE_CONNECTION = 10,
  FAILURE_PIPE_WAIT = 11,
  FAILURE_PIPE_SETUP = 12,
  FAILURE_JOB_CREATION = 13,
  FAILURE_JOB_SETUP = 14,
  FAILURE_JOB_ASSIGNMENT = 15,
  FAILURE_THREAD_RESUMPTION = 16,
  FAILURE_ARGUMENT_LIST_TOO_LONG = 17,
  FAILURE_ENVIRONMENT_ALLOCATION = 18,
  FAILURE_ALREADY_TERMINATED = 19,
  FAILURE_MACHINE_CREATION = 20,
};

// Filled by every process-machine operation that returns false; meaningful
// only then, or where a ProcessOutcome points to it.
struct Failure {
  FailureKind kind;
  int32_t system_error;
};

// The constant text of a kind; "unknown failure" for any value above 20.
const char* failure_kind_text(uint32_t kind);
