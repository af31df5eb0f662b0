// SPDX-License-Identifier: MIT
#pragma once

// Starts Google Benchmark with the defaults that keep a contender and its
// floor comparable on a busy machine: the repetitions of all benchmarks run
// interleaved at random, so that a slow spell of the machine hits both alike,
// and only their aggregates are shown. `defaults` adds a program's own; the
// command line is read after all of them and may override them. False: an
// argument was not understood (already reported).

#include <benchmark/benchmark.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

inline bool start_comparison(int argc, char** argv, std::initializer_list<const char*> defaults = {}) {
  std::vector<char*> args = {argv[0]};
  for (const char* flag : {"--benchmark_enable_random_interleaving=true", "--benchmark_display_aggregates_only=true"})
    args.push_back(const_cast<char*>(flag));
  for (const char* flag : defaults) args.push_back(const_cast<char*>(flag));
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// One benchmark's chosen aggregate: seconds per iteration, wall clock and
// processor, and its counters.
struct ComparisonFigure {
  double real_seconds = 0;
  double cpu_seconds = 0;
  std::map<std::string, double> counters;
};

// Shows every run as the console does and keeps, for each benchmark (by its
// registered name), the aggregate that `wanted` picks, the median or the
// minimum: the figures a program compares against its floor at the end.
class ComparisonReporter : public benchmark::ConsoleReporter {
 public:
  using Choice = std::function<bool(const std::string& benchmark, const std::string& aggregate)>;

  explicit ComparisonReporter(Choice wanted) : wanted_(std::move(wanted)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string& name = run.run_name.function_name;
      if (run.run_type != Run::RT_Aggregate || !wanted_(name, run.aggregate_name)) continue;
      double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
      ComparisonFigure& figure = figures[name];
      figure.real_seconds = run.GetAdjustedRealTime() / unit;
      figure.cpu_seconds = run.GetAdjustedCPUTime() / unit;
      for (const auto& [counter, value] : run.counters) figure.counters[counter] = value.value;
    }
  }

  // The figure of `name`, all zero when it did not run (filtered out).
  ComparisonFigure& operator[](const std::string& name) { return figures[name]; }

  std::map<std::string, ComparisonFigure> figures;

 private:
  Choice wanted_;
};

// A choice that keeps one aggregate ("median", "min") of every benchmark.
inline ComparisonReporter::Choice keep_aggregate(const char* aggregate) {
  return [aggregate](const std::string&, const std::string& name) { return name == aggregate; };
}

// Runs the registered benchmarks through `reporter`, then the program's
// comparison of their figures.
inline void run_comparison(ComparisonReporter* reporter, const std::function<void(ComparisonReporter&)>& compare) {
  benchmark::RunSpecifiedBenchmarks(reporter);
  compare(*reporter);
  benchmark::Shutdown();
}
