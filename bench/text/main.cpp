// SPDX-License-Identifier: MIT
#include <stdio.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench/comparison.h"
#include "text_bench.h"

namespace {

struct Target {
  std::string baseline;
  double ratio;
};

std::map<std::string, std::vector<Target>>& targets() {
  static std::map<std::string, std::vector<Target>> table;
  return table;
}

// Every benchmark's fastest repetition stands for it: the machine may be
// shared, and other work only ever adds time, so the minimum is the figure
// least disturbed by it. Repetitions are interleaved at random so that a
// burst of outside load does not fall on one contender alone.
void print_ratios(ComparisonReporter& reporter) {
  std::map<std::string, double> times;
  for (const auto& [name, figure] : reporter.figures) times[name] = figure.cpu_seconds;
  printf("\n%-34s %-18s %9s %9s  %s\n", "comparison", "baseline", "ratio", "target", "");
  for (const auto& [name, time] : times) {
    size_t slash = name.rfind('/');
    if (name.compare(slash + 1, std::string::npos, "brisklet") != 0) {
      continue;
    }
    std::string comparison = name.substr(0, slash);
    for (const auto& [other, other_time] : times) {
      if (other.compare(0, slash + 1, comparison + "/") != 0 || other == name) {
        continue;
      }
      std::string baseline = other.substr(slash + 1);
      double ratio = other_time / time;
      double wanted = 0;
      for (const Target& t : targets()[comparison]) {
        if (t.baseline == baseline) {
          wanted = t.ratio;
        }
      }
      if (wanted > 0) {
        printf("%-34s %-18s %8.2fx %8.2fx  %s\n", comparison.c_str(), baseline.c_str(), ratio, wanted,
               ratio >= wanted ? "met" : "MISSED");
      } else {
        printf("%-34s %-18s %8.2fx %9s\n", comparison.c_str(), baseline.c_str(), ratio, "-");
      }
    }
  }
  printf("ratio = baseline time / brisklet time; above 1 means brisklet is faster.\n");
}

}  // namespace

void register_contender(const std::string& comparison, const std::string& contender,
                        std::function<void(benchmark::State&)> body) {
  benchmark::RegisterBenchmark((comparison + "/" + contender).c_str(), [body](benchmark::State& state) {
    body(state);
  })->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

void set_target(const std::string& comparison, const std::string& baseline, double ratio) {
  targets()[comparison].push_back({baseline, ratio});
}

// Defaults that make the ratios stable on a busy machine; any of them may be
// overridden on the command line, which is read after them.
int main(int argc, char** argv) {
  if (!start_comparison(argc, argv, {"--benchmark_repetitions=9", "--benchmark_min_time=0.05"})) return 1;
  ComparisonReporter reporter(keep_aggregate("min"));
  run_comparison(&reporter, print_ratios);
  return 0;
}
