// SPDX-License-Identifier: MIT
// Built with -fno-exceptions -fno-rtti, as a forked child's code is.
#include "text/format.h"

size_t format_start_failure_report(char* buffer, size_t capacity, int error) {
  int32_t value = error;
  return format_into(buffer, capacity, "56921BED-4AF9-4F9F-9E68-F69FF07D33C8 {0}\n", format_int32, &value);
}
