// SPDX-License-Identifier: MIT
#include <stdarg.h>

#include <algorithm>
#include <string>

#include "supervisor_bench.h"

namespace {

// Keeps the verdict rows in one list until they are printed together, and reduces measurements to
// the interpolated percentiles and per-round ratios that the verdicts rest on.
struct SummaryRow {
  bool met;
  std::string text;
};

std::vector<SummaryRow> rows;

}  // namespace

void summary_add(bool met, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  rows.push_back({met, text});
}

void summary_print() {
  printf("\n== summary (each figure against its floor in this run)\n");
  for (const SummaryRow& row : rows) printf("  %-6s %s\n", row.met ? "met" : "MISSED", row.text.c_str());
  fflush(stdout);
}

// Sorts its own copy and interpolates between neighbours: {10, 20, 30, 40} at 0.5 gives position
// 1.5, hence 25. An empty list gives 0.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  double position = fraction * double(values.size() - 1);
  size_t below = size_t(position);
  if (below + 1 >= values.size()) return values.back();
  double weight = position - double(below);
  return values[below] * (1 - weight) + values[below + 1] * weight;
}

// Pairs by index, so both lists must hold their rounds in the same order; rounds without a
// positive floor drop out.
double median_ratio(const std::vector<double>& values, const std::vector<double>& floors) {
  std::vector<double> ratios;
  for (size_t i = 0; i < values.size() && i < floors.size(); ++i) {
    if (floors[i] > 0) ratios.push_back(values[i] / floors[i]);
  }
  return percentile(ratios, 0.5);
}
