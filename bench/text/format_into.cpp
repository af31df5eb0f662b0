// SPDX-License-Identifier: MIT
#include <stdio.h>
#include <string.h>

#include "text/format.h"
#include "text_bench.h"

namespace {

// The join of a directory and an entry name, as the work area cleanup builds
// its paths.
// Read through volatile pointers, so that no contender's strings can be
// folded into constants at compile time.
const char* volatile directory = "/var/lib/brisklet/wa";  // 20 bytes
const char* volatile name = "job-0042.tmp";               // 12 bytes

void run_brisklet(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    const char *a = directory, *b = name;
    size_t n = format_into(buffer, sizeof buffer, "{0}/{1}", format_string, a, format_string, b);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

void run_snprintf(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    const char *a = directory, *b = name;
    int n = snprintf(buffer, sizeof buffer, "%s/%s", a, b);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

// The floor: what a join written by hand for this one pattern costs.
void run_memcpy_join(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    const char *a = directory, *b = name;
    size_t la = strlen(a), lb = strlen(b);
    size_t n = la + 1 + lb + 1;
    if (n <= sizeof buffer) {
      memcpy(buffer, a, la);
      buffer[la] = '/';
      memcpy(buffer + la + 1, b, lb);
      buffer[la + 1 + lb] = '\0';
    }
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

const int registered = [] {
  register_contender("format_into_join", "brisklet", run_brisklet);
  register_contender("format_into_join", "snprintf", run_snprintf);
  register_contender("format_into_join", "memcpy_join", run_memcpy_join);
  set_target("format_into_join", "snprintf", 4.0);
  return 0;
}();

}  // namespace
