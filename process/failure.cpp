// SPDX-License-Identifier: MIT
#include "process/failure.h"

namespace {

// Indexed directly by the FailureKind value, so the order here must match the enum: entry 7 is the
// text of FAILURE_CHILD_START. Swapped entries would still compile.
const char* const kind_texts[] = {
    "stdin request failed",
    "stdout request failed",
    "stderr request failed",
    "termination poll request failed",
    "child termination failed",
    "collection of child return code failed",
    "wait for child termination failed",
    "start of child process failed",
    "server side pipe creation failed",
    "client side pipe creation failed",
    "pipe connection failed",
    "pipe wait failed",
    "pipe setup failed",
    "job creation failed",
    "job setup failed",
    "job assignment failed",
    "thread resumption failed",
    "argument list too long",
    "environment block allocation failed",
    "process already terminated",
    "process machine creation failed",
};

constexpr uint32_t kind_count = sizeof kind_texts / sizeof kind_texts[0];
// Checks the count only: the last kind is 20, so 21 texts are needed. A kind added after it must
// replace the name used here.
static_assert(kind_count == FAILURE_MACHINE_CREATION + 1, "one text per kind");

}  // namespace

const char* failure_kind_text(uint32_t kind) {
  // The kind is unsigned, so one comparison bounds the index; a converted -1 also ends here.
  if (kind >= kind_count) return "unknown failure";
  return kind_texts[kind];
}
