// SPDX-License-Identifier: MIT
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "text/format_unicode.h"
#include "text_bench.h"

namespace {

// The least number of units before the NUL. A surrogate pair pushed at 1023 units makes 1025, so
// item counts use the vector's size instead.
constexpr size_t unit_count = 1024;

enum class Mix { ascii_heavy, mixed_bmp, surrogate_pairs };

// A seeded text of the given kind, NUL-terminated, well formed, so that any
// correct converter gives the same bytes.
std::vector<uint16_t> seeded_text(Mix mix) {
  std::mt19937 random(31337);
  std::vector<uint16_t> units;
  while (units.size() < unit_count) {
    unsigned roll = random() % 100;
    switch (mix) {
      case Mix::ascii_heavy:
        // 96 in 100 units are printable ASCII; the rest, U+00C0 to U+00FF, take two bytes each in
        // UTF-8.
        if (roll < 96) {
          units.push_back(static_cast<uint16_t>(0x20 + random() % 0x5F));
        } else {
          units.push_back(static_cast<uint16_t>(0xC0 + random() % 0x40));
        }
        break;
      case Mix::mixed_bmp:
        // About 30% one-byte, 35% two-byte (U+0410 to U+044F) and 35% three-byte characters. The
        // last range ends at U+9DFF, below the surrogates, so no unit is an unpaired half.
        if (roll < 30) {
          units.push_back(static_cast<uint16_t>(0x20 + random() % 0x5F));
        } else if (roll < 65) {
          units.push_back(static_cast<uint16_t>(0x410 + random() % 0x40));
        } else {
          units.push_back(static_cast<uint16_t>(0x4E00 + random() % 0x5000));
        }
        break;
      case Mix::surrogate_pairs:
        if (roll < 20) {
          units.push_back(static_cast<uint16_t>(0x20 + random() % 0x5F));
        } else {
          uint32_t c = 0x1F300 + random() % 0x300;
          // The upper ten bits of c - 0x10000 go into the first unit and the lower ten into the
          // second: 0x1F300 leaves 0xF300, which gives 0xD83C and 0xDF00.
          units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
          units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
        break;
    }
  }
  // format_utf16 is passed no input length, so the text has to carry its own end.
  units.push_back(0);
  return units;
}

// Owns one conversion descriptor and closes it on destruction, so it must not be copied.
struct Iconv {
  iconv_t cd;
  // Naming the byte order keeps iconv from looking for a byte order mark; the units are read as
  // they lie in memory on a little-endian machine.
  Iconv() : cd(iconv_open("UTF-8", "UTF-16LE")) {
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      perror("iconv_open");
      abort();
    }
  }
  ~Iconv() { iconv_close(cd); }

  size_t convert(const std::vector<uint16_t>& units, char* out, size_t capacity) {
    char* in = reinterpret_cast<char*>(const_cast<uint16_t*>(units.data()));
    // In bytes, and without the terminating NUL, which iconv would otherwise convert as a
    // character.
    size_t in_left = (units.size() - 1) * sizeof(uint16_t);
    size_t out_left = capacity;
    char* start = out;
    // iconv advances out past what it wrote, which gives the length below. Its result is not
    // examined here; check_same_bytes compares the output beforehand.
    iconv(cd, &in, &in_left, &out, &out_left);
    return static_cast<size_t>(out - start);
  }
};

void check_same_bytes(const std::vector<uint16_t>& units) {
  // Four bytes per unit is ample: a single unit needs at most three, and a pair needs four for its
  // two units.
  std::vector<char> ours(4 * unit_count + 8), theirs(4 * unit_count + 8);
  size_t n = format_utf16(units.data(), ours.data(), ours.size());
  Iconv converter;
  size_t m = converter.convert(units, theirs.data(), theirs.size());
  // Lengths are compared first, so memcmp runs only over bytes that both converters wrote.
  if (n != m || memcmp(ours.data(), theirs.data(), n) != 0) {
    fprintf(stderr, "format_utf16 and iconv disagree on the benchmark text\n");
    abort();
  }
}

void compare(const char* name, Mix mix) {
  auto units = std::make_shared<std::vector<uint16_t>>(seeded_text(mix));
  // Runs before anything is registered, so a disagreement ends the program before any timing.
  check_same_bytes(*units);
  std::string comparison = std::string("utf16/") + name;
  register_contender(comparison, "brisklet", [units](benchmark::State& state) {
    std::vector<char> out(4 * unit_count + 8);
    for (auto _ : state) {
      size_t n = format_utf16(units->data(), out.data(), out.size());
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
    // Items are UTF-16 units without the NUL; a surrogate pair counts as two.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(units->size() - 1));
  });
  register_contender(comparison, "iconv", [units](benchmark::State& state) {
    std::vector<char> out(4 * unit_count + 8);
    // Opened outside the timed loop, so that only conversion is measured.
    Iconv converter;
    for (auto _ : state) {
      size_t n = converter.convert(*units, out.data(), out.size());
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(units->size() - 1));
  });
  set_target(comparison, "iconv", mix == Mix::ascii_heavy ? 1.5 : 1.0);
}

const int registered = [] {
  compare("ascii_heavy", Mix::ascii_heavy);
  compare("mixed_bmp", Mix::mixed_bmp);
  compare("surrogate_pairs", Mix::surrogate_pairs);
  return 0;
}();

}  // namespace
