// SPDX-License-Identifier: MIT
#include <inttypes.h>
#include <stdio.h>

#include <charconv>
#include <memory>

#include "text/format.h"
#include "text/format_integer.h"
#include "text_bench.h"

namespace {

// Each iteration formats the whole set into one buffer; the barrier after
// each value keeps every store, so that no contender's text can be dropped.
template <typename T>
void run_brisklet(benchmark::State& state, const std::vector<T>& values, Formatter formatter) {
  // Holds the longest text compared, the 22 octal digits of the largest 64-bit value, with room to
  // spare.
  char buffer[32];
  for (auto _ : state) {
    size_t total = 0;
    for (T v : values) {
      total += formatter(&v, buffer, sizeof buffer);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(total);
  }
  // Counts integers, not passes: each iteration formats all 65536 values, so the reported rate is
  // per value.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

template <typename T>
void run_to_chars(benchmark::State& state, const std::vector<T>& values, int base) {
  char buffer[32];
  // The compiler can inline to_chars, and ClobberMemory covers only memory whose address has
  // escaped. This makes buffer escape; without it the stores could be dropped as unread.
  benchmark::DoNotOptimize(buffer);
  for (auto _ : state) {
    size_t total = 0;
    for (T v : values) {
      // to_chars writes no NUL and returns one past the last character, so the length is a pointer
      // difference.
      total += static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, v, base).ptr - buffer);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

template <typename T>
void run_snprintf(benchmark::State& state, const std::vector<T>& values, const char* format) {
  char buffer[32];
  for (auto _ : state) {
    size_t total = 0;
    for (T v : values) {
      total += static_cast<size_t>(snprintf(buffer, sizeof buffer, format, v));
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

// Registers one comparison per spread. A null printf_format leaves snprintf out, as the
// hexadecimal and octal rows do.
template <typename T>
void compare(const char* name, Formatter formatter, int base, const char* printf_format) {
  const char* spreads[] = {"mixed", "full"};
  for (Spread spread : {Spread::mixed, Spread::full}) {
    // The enum value indexes spreads, so that array must keep the order of Spread: mixed is 0 and
    // gives "int32/mixed".
    std::string comparison = std::string(name) + "/" + spreads[static_cast<int>(spread)];
    // The benchmarks run after compare has returned, so each lambda shares ownership of the
    // values. One vector per spread also gives all contenders identical input.
    auto values = std::make_shared<std::vector<T>>(seeded_values<T>(spread, 20240601));
    register_contender(comparison, "brisklet",
                       [values, formatter](benchmark::State& state) { run_brisklet(state, *values, formatter); });
    register_contender(comparison, "to_chars",
                       [values, base](benchmark::State& state) { run_to_chars(state, *values, base); });
    set_target(comparison, "to_chars", 1.0);
    if (printf_format != nullptr) {
      register_contender(comparison, "snprintf", [values, printf_format](benchmark::State& state) {
        run_snprintf(state, *values, printf_format);
      });
      set_target(comparison, "snprintf", 4.0);
    }
  }
}

// Registration is a side effect of static initialisation, ahead of the run that main starts.
// set_target works this early because its table is a function-local static, built on first use.
const int registered = [] {
  compare<int32_t>("int32", format_int32, 10, "%" PRId32);
  compare<uint32_t>("uint32", format_uint32, 10, "%" PRIu32);
  compare<int64_t>("int64", format_int64, 10, "%" PRId64);
  compare<uint64_t>("uint64", format_uint64, 10, "%" PRIu64);
  compare<uint32_t>("uint32_hex", format_uint32_hex, 16, nullptr);
  compare<uint64_t>("uint64_hex", format_uint64_hex, 16, nullptr);
  compare<uint64_t>("uint64_octal", format_uint64_octal, 8, nullptr);
  return 0;
}();

}  // namespace
