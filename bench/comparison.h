// SPDX-License-Identifier: MIT
#pragma once

// Starts Google Benchmark with the defaults that keep a contender and its
// floor comparable on a busy machine: the repetitions of all benchmarks run
// interleaved at random, so that a slow spell of the machine hits both alike,
// and only their aggregates are shown. `defaults` adds a program's own; the
// command line is read after all of them and may override them. False: an
// argument was not understood (already reported).

#include <benchmark/benchmark.h>

#include <initializer_list>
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
