// SPDX-License-Identifier: MIT
#include "text/format_integer.h"

#include <string.h>

namespace {

// Every digit pair of a base, "00", "01", ... in order: one table look-up
// gives two digits, so a number takes half as many divisions (or shifts).
struct DigitPairs {
  char text[512];
};

constexpr DigitPairs make_digit_pairs(unsigned base) {
  constexpr char digits[] = "0123456789abcdef";
  DigitPairs pairs{};
  for (unsigned i = 0; i < base * base; ++i) {
    pairs.text[2 * i] = digits[i / base];
    pairs.text[2 * i + 1] = digits[i % base];
  }
  return pairs;
}

constexpr DigitPairs decimal_pairs = make_digit_pairs(10);
constexpr DigitPairs octal_pairs = make_digit_pairs(8);
constexpr DigitPairs hex_pairs = make_digit_pairs(16);

inline void put_pair(char* at, const DigitPairs& pairs, unsigned index) { memcpy(at, pairs.text + 2 * index, 2); }

// The length is known before any digit is written, so that the digits go
// straight to their place in the destination, ending at destination + length;
// only a text cut by the capacity is built in scratch first and its prefix
// copied. The length costs a leading-zero count and, for decimal, one
// comparison with a power of ten.
template <typename Write>
inline size_t put_digits(char* destination, size_t capacity, size_t length, Write write) {
  if (capacity >= length) {
    write(destination + length);
    return length;
  }
  if (capacity > 0) {
    char scratch[24];
    write(scratch + length);
    memcpy(destination, scratch, capacity);
  }
  return length;
}

inline unsigned bit_length(uint32_t v) { return 32 - static_cast<unsigned>(__builtin_clz(v | 1)); }
inline unsigned bit_length(uint64_t v) { return 64 - static_cast<unsigned>(__builtin_clzll(v | 1)); }

// A chain of comparisons rather than an arithmetic estimate, on purpose: when
// lengths vary from value to value the chain mispredicts about once, at its
// exit, and that exit is then history from which the predictor learns the
// digit loop's branches, which a branch-free count would leave it to guess.
inline unsigned decimal_length(uint32_t v) {
  if (v < 10) return 1;
  if (v < 100) return 2;
  if (v < 1000) return 3;
  if (v < 10000) return 4;
  if (v < 100000) return 5;
  if (v < 1000000) return 6;
  if (v < 10000000) return 7;
  if (v < 100000000) return 8;
  if (v < 1000000000) return 9;
  return 10;
}

inline unsigned decimal_length(uint64_t v) {
  if (v < 10) return 1;
  if (v < 100) return 2;
  if (v < 1000) return 3;
  if (v < 10000) return 4;
  if (v < 100000) return 5;
  if (v < 1000000) return 6;
  if (v < 10000000) return 7;
  if (v < 100000000) return 8;
  if (v < 1000000000) return 9;
  if (v < 10000000000u) return 10;
  if (v < 100000000000u) return 11;
  if (v < 1000000000000u) return 12;
  if (v < 10000000000000u) return 13;
  if (v < 100000000000000u) return 14;
  if (v < 1000000000000000u) return 15;
  if (v < 10000000000000000u) return 16;
  if (v < 100000000000000000u) return 17;
  if (v < 1000000000000000000u) return 18;
  if (v < 10000000000000000000u) return 19;
  return 20;
}

// Exactly eight digits, leading zeros included, in 32-bit arithmetic.
inline void eight_digits(char* at, uint32_t v) {
  uint32_t high = v / 10000;
  uint32_t low = v - high * 10000;
  uint32_t a = high / 100;
  uint32_t c = low / 100;
  put_pair(at, decimal_pairs, a);
  put_pair(at + 2, decimal_pairs, high - a * 100);
  put_pair(at + 4, decimal_pairs, c);
  put_pair(at + 6, decimal_pairs, low - c * 100);
}

// Writes the length digits of v backwards from end. Every branch tests the
// length, known before the first division, and never a quotient: a
// mispredicted branch is then resolved at once instead of at the end of a
// chain of divisions. Steps of four digits have two independent pairs each,
// which halves the chain of dependent divisions.
inline void decimal_backwards(char* end, uint32_t v, unsigned length) {
  if (length > 8) {
    uint32_t rest = v / 100000000;
    eight_digits(end - 8, v - rest * 100000000);
    end -= 8;
    length -= 8;
    v = rest;
  }
  while (length >= 4) {
    uint32_t rest = v / 10000;
    uint32_t low = v - rest * 10000;
    uint32_t high_pair = low / 100;
    put_pair(end - 4, decimal_pairs, high_pair);
    put_pair(end - 2, decimal_pairs, low - high_pair * 100);
    end -= 4;
    length -= 4;
    v = rest;
  }
  if (length == 3) {
    uint32_t rest = v / 100;
    put_pair(end - 2, decimal_pairs, v - rest * 100);
    end[-3] = static_cast<char>('0' + rest);
  } else if (length == 2) {
    put_pair(end - 2, decimal_pairs, v);
  } else if (length == 1) {
    end[-1] = static_cast<char>('0' + v);
  }
}

// 64-bit division is the slow part of a wide number: it is used only to split
// off blocks of eight digits until the rest has at most nine, which 32 bits
// hold.
inline void decimal_backwards(char* end, uint64_t v, unsigned length) {
  while (length > 9) {
    uint64_t rest = v / 100000000;
    eight_digits(end - 8, static_cast<uint32_t>(v - rest * 100000000));
    end -= 8;
    length -= 8;
    v = rest;
  }
  decimal_backwards(end, static_cast<uint32_t>(v), length);
}

// Octal and hexadecimal lengths come straight from the bit length; the
// loops count them down, so that their exit, like the decimal branches,
// never waits for the digits.
template <typename Unsigned>
inline void octal_backwards(char* end, Unsigned v, unsigned length) {
  for (; length >= 2; length -= 2) {
    end -= 2;
    put_pair(end, octal_pairs, static_cast<unsigned>(v & 63));
    v >>= 6;
  }
  if (length == 1) {
    end[-1] = static_cast<char>('0' + v);
  }
}

template <typename Unsigned>
inline void hex_backwards(char* end, Unsigned v, unsigned length) {
  for (; length >= 2; length -= 2) {
    end -= 2;
    put_pair(end, hex_pairs, static_cast<unsigned>(v & 255));
    v >>= 8;
  }
  if (length == 1) {
    end[-1] = hex_pairs.text[2 * v + 1];
  }
}

// Magnitudes are taken in the unsigned type of the same width, where the most
// negative value's magnitude still fits. The sign costs no branch, since
// signs in real data follow no pattern a predictor could learn: "-" goes
// first into the text's first place, where a positive value's leading digit
// then overwrites it.
template <typename Signed, typename Unsigned, typename Wide>
inline size_t format_signed(const void* value, char* destination, size_t capacity) {
  Signed v;
  memcpy(&v, value, sizeof v);
  Unsigned negative = static_cast<Unsigned>(v < 0);
  Wide magnitude = static_cast<Unsigned>((static_cast<Unsigned>(v) ^ (0u - negative)) + negative);
  unsigned digits = decimal_length(magnitude);
  size_t length = digits + negative;
  return put_digits(destination, capacity, length, [=](char* end) {
    end[-static_cast<ptrdiff_t>(length)] = '-';
    decimal_backwards(end, magnitude, digits);
  });
}

template <typename Unsigned, typename Wide>
inline size_t format_unsigned(const void* value, char* destination, size_t capacity) {
  Unsigned v;
  memcpy(&v, value, sizeof v);
  Wide wide = v;
  unsigned digits = decimal_length(wide);
  return put_digits(destination, capacity, digits, [=](char* end) { decimal_backwards(end, wide, digits); });
}

template <typename Unsigned>
inline size_t format_octal(const void* value, char* destination, size_t capacity) {
  Unsigned v;
  memcpy(&v, value, sizeof v);
  unsigned digits = (bit_length(v) + 2) / 3;
  return put_digits(destination, capacity, digits, [=](char* end) { octal_backwards(end, v, digits); });
}

template <typename Unsigned>
inline size_t format_hex(const void* value, char* destination, size_t capacity) {
  Unsigned v;
  memcpy(&v, value, sizeof v);
  unsigned digits = (bit_length(v) + 3) / 4;
  return put_digits(destination, capacity, digits, [=](char* end) { hex_backwards(end, v, digits); });
}

}  // namespace

size_t format_int8(const void* value, char* destination, size_t capacity) {
  return format_signed<int8_t, uint8_t, uint32_t>(value, destination, capacity);
}

size_t format_uint8(const void* value, char* destination, size_t capacity) {
  return format_unsigned<uint8_t, uint32_t>(value, destination, capacity);
}

size_t format_uint8_hex(const void* value, char* destination, size_t capacity) {
  const char* pair = hex_pairs.text + 2 * *static_cast<const uint8_t*>(value);
  if (capacity >= 2) {
    memcpy(destination, pair, 2);
  } else if (capacity == 1) {
    destination[0] = pair[0];
  }
  return 2;
}

size_t format_int16(const void* value, char* destination, size_t capacity) {
  return format_signed<int16_t, uint16_t, uint32_t>(value, destination, capacity);
}

size_t format_uint16(const void* value, char* destination, size_t capacity) {
  return format_unsigned<uint16_t, uint32_t>(value, destination, capacity);
}

size_t format_int32(const void* value, char* destination, size_t capacity) {
  return format_signed<int32_t, uint32_t, uint32_t>(value, destination, capacity);
}

size_t format_uint32(const void* value, char* destination, size_t capacity) {
  return format_unsigned<uint32_t, uint32_t>(value, destination, capacity);
}

size_t format_uint32_octal(const void* value, char* destination, size_t capacity) {
  return format_octal<uint32_t>(value, destination, capacity);
}

size_t format_uint32_hex(const void* value, char* destination, size_t capacity) {
  return format_hex<uint32_t>(value, destination, capacity);
}

size_t format_int64(const void* value, char* destination, size_t capacity) {
  return format_signed<int64_t, uint64_t, uint64_t>(value, destination, capacity);
}

size_t format_uint64(const void* value, char* destination, size_t capacity) {
  return format_unsigned<uint64_t, uint64_t>(value, destination, capacity);
}

size_t format_uint64_octal(const void* value, char* destination, size_t capacity) {
  return format_octal<uint64_t>(value, destination, capacity);
}

size_t format_uint64_hex(const void* value, char* destination, size_t capacity) {
  return format_hex<uint64_t>(value, destination, capacity);
}

size_t format_long(const void* value, char* destination, size_t capacity) {
  return format_int32(value, destination, capacity);
}

size_t format_ulong(const void* value, char* destination, size_t capacity) {
  return format_uint32(value, destination, capacity);
}

size_t format_ulong_octal(const void* value, char* destination, size_t capacity) {
  return format_uint32_octal(value, destination, capacity);
}

size_t format_ulong_hex(const void* value, char* destination, size_t capacity) {
  return format_uint32_hex(value, destination, capacity);
}

size_t format_bytes_hex(const void* value, char* destination, size_t capacity) {
  const ByteSpan* span = static_cast<const ByteSpan*>(value);
  size_t length = 2 * static_cast<size_t>(span->count);
  size_t whole = capacity / 2 < span->count ? capacity / 2 : span->count;
  for (size_t i = 0; i < whole; ++i) {
    put_pair(destination + 2 * i, hex_pairs, span->bytes[i]);
  }
  if (whole < span->count && capacity % 2 == 1) {
    destination[2 * whole] = hex_pairs.text[2 * span->bytes[whole]];
  }
  return length;
}
