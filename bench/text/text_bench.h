// SPDX-License-Identifier: MIT
#pragma once

#include <stdint.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Every benchmark is named "<comparison>/<contender>"; the contender
// "brisklet" is the library, the others are its baselines, and the program
// ends with the ratio of each baseline's time to the library's.
void register_contender(const std::string& comparison, const std::string& contender,
                        std::function<void(benchmark::State&)> body);

// The time ratio (baseline / brisklet) that a comparison is meant to reach,
// or 0 where the baseline is shown for information only.
void set_target(const std::string& comparison, const std::string& baseline, double ratio);

// A fixed, seeded set of values: "mixed" spreads the digit count evenly over
// every length the type has (both signs for signed types); "full" holds only
// values of the type's greatest decimal length.
enum class Spread { mixed, full };

// Large enough that the branch predictor cannot learn the sequence of
// lengths by heart across iterations, as it does with a few thousand values:
// that would flatter whichever contender's branches it happens to memorise.
constexpr size_t value_count = 1 << 16;

template <typename T>
std::vector<T> seeded_values(Spread spread, uint64_t seed) {
  std::mt19937_64 random(seed);
  using Limits = std::numeric_limits<T>;
  const uint64_t largest = static_cast<uint64_t>(Limits::max());
  uint64_t powers[21] = {1};
  int max_digits = 1;
  while (max_digits < 20 && powers[max_digits - 1] <= largest / 10) {
    powers[max_digits] = powers[max_digits - 1] * 10;
    ++max_digits;
  }
  std::vector<T> values;
  while (values.size() < value_count) {
    int digits = spread == Spread::full ? max_digits : 1 + static_cast<int>(random() % max_digits);
    uint64_t low = digits == 1 ? 0 : powers[digits - 1];
    uint64_t high = digits == max_digits ? largest : powers[digits] - 1;
    uint64_t magnitude = low + random() % (high - low + 1);
    T v = static_cast<T>(magnitude);
    if (Limits::is_signed && (random() & 1)) {
      v = static_cast<T>(0 - v);
    }
    values.push_back(v);
  }
  return values;
}
