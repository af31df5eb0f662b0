// SPDX-License-Identifier: MIT
#pragma once

// What the chaos job server writes, made from a number both sides know: the
// job server writes it, the driver's model predicts the log from it. Nothing
// here knows how the supervisor treats the bytes.

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace chaos {

// splitmix64: small, fast, and the same sequence everywhere.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, bound).
  uint64_t below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
};

// One line's text, never holding a terminator (newline or NUL) and never
// empty, so that no two terminators ever stand side by side.
inline std::string line_text(Random* random, size_t length) {
  static const char plain[] = "abcdefghijklmnopqrstuvwxyz0123456789 .,:;-_";
  // Bytes a log reader may trip over: a format directive, control bytes, a
  // tab, a carriage return, bytes that are not UTF-8, an escape sequence.
  static const char odd[] = "%%s%n\t\r\x01\x1b[31m\x7f\xff\xfe\xc3\xa9\\\"'";
  std::string text;
  text.reserve(length);
  bool with_odd = random->chance(30);
  for (size_t i = 0; i < length; ++i) {
    if (with_odd && random->chance(10))
      text += odd[random->below(sizeof odd - 1)];
    else
      text += plain[random->below(sizeof plain - 1)];
  }
  if (text.empty()) text.push_back('x');
  return text;
}

// The error output of one life: short lines, lines long past 4096 bytes, a
// flood of many lines, ended by a newline or a NUL, and sometimes a last line
// without a terminator.
inline std::string error_text(uint64_t seed) {
  Random random{seed};
  std::string text;
  int shape = static_cast<int>(random.below(10));
  size_t lines = shape < 6 ? random.below(6) : shape < 9 ? random.below(40) : 2000 + random.below(20000);
  for (size_t line = 0; line < lines; ++line) {
    size_t length;
    if (shape == 9)
      length = 1 + random.below(30);
    else if (random.chance(15))
      length = 4090 + random.below(9000);
    else
      length = 1 + random.below(120);
    text += line_text(&random, length);
    text += random.chance(10) ? '\0' : '\n';
  }
  if (random.chance(30)) text += line_text(&random, 1 + random.below(random.chance(10) ? 5000 : 100));
  return text;
}

// A panic file's text: a few lines, the last one perhaps without its newline.
inline std::string panic_text(uint64_t seed) {
  Random random{seed};
  std::string text;
  size_t lines = 1 + random.below(4);
  for (size_t line = 0; line < lines; ++line) {
    text += line_text(&random, 1 + random.below(random.chance(10) ? 5000 : 80));
    if (line + 1 < lines || random.chance(70)) text += '\n';
  }
  return text;
}

}  // namespace chaos
