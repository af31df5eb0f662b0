// SPDX-License-Identifier: MIT
// Uses one operation of each installed library, so that a missing header,
// archive or link dependency of the exported package fails the build or the run.
// The headers are named as installed, below brisklet/; process_machine.h and
// format_integer.h include others in turn, so their includes must work there.
#include <stdio.h>
#include <string.h>

#include <brisklet/eventloop/event_loop.h>
#include <brisklet/process/process_machine.h>
#include <brisklet/text/format.h>
#include <brisklet/text/format_integer.h>

int main() {
  char text[64];
  int32_t number = -42;
  format_into(text, sizeof text, "{0} {1}", format_string, "answer", format_int32, &number);
  int error = 0;
  bool ran = event_loop_run(nullptr, nullptr, 0, nullptr, nullptr, &error);
  printf("%s %s %s\n", text, ran ? "ran" : "failed", failure_kind_text(20));
  return strcmp(text, "answer -42") == 0 && ran ? 0 : 1;
}
