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

inline void put_pair(char *at, const DigitPairs &pairs, unsigned index) {
  memcpy(at, pairs.text + 2 * index, 2);
}

// The length is known before any digit is written, so that the digits go
// straight to their place in the destination, ending at destination + length;
// only a text cut by the capacity is built in scratch first and its prefix
// copied. The length costs a leading-zero count and, for decimal, one
// comparison with a power of ten.
template <typename Write>
inline size_t put_digits(char *destination, size_t capacity, size_t length, Write write) {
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
inline unsigned bit_length(uint64_t v) {
  return 64 - static_cast<unsigned>(__builtin_clzll(v | 1));
}

constexpr uint64_t powers_of_ten[20] = {1u,
                                        10u,
                                        100u,
                                        1000u,
                                        10000u,
                                        100000u,
                                        1000000u,
                                        10000000u,
                                        100000000u,
                                        1000000000u,
                                        10000000000u,
                                        100000000000u,
                                        1000000000000u,
                                        10000000000000u,
                                        100000000000000u,
                                        1000000000000000u,
                                        10000000000000000u,
                                        100000000000000000u,
                                        1000000000000000000u,
                                        10000000000000000000u};

// log10 from log2: 1233 / 4096 is just above log10(2), so the estimate is
// the true digit count or one more, which the power of ten settles.
template <typename Unsigned>
inline unsigned decimal_length(Unsigned v) {
  unsigned estimate = (bit_length(v) * 1233) >> 12;
  return estimate + 1 - ((v | 1) < powers_of_ten[estimate]);
}

// Exactly eight digits, leading zeros included, in 32-bit arithmetic.
inline void eight_digits(char *at, uint32_t v) {
  uint32_t high = v / 10000;
  uint32_t low = v - high * 10000;
  uint32_t a = high / 100;
  uint32_t c = low / 100;
  put_pair(at, decimal_pairs, a);
  put_pair(at + 2, decimal_pairs, high - a * 100);
  put_pair(at + 4, decimal_pairs, c);
  put_pair(at + 6, decimal_pairs, low - c * 100);
}

// Four digits per step: the two pairs of a step are independent of each
// other, which halves the chain of dependent divisions a long number needs.
inline char *decimal_backwards(char *end, uint32_t v) {
  if (v >= 100000000) {
    uint32_t rest = v / 100000000;
    end -= 8;
    eight_digits(end, v - rest * 100000000);
    v = rest;
  }
  while (v >= 10000) {
    uint32_t rest = v / 10000;
    uint32_t low = v - rest * 10000;
    uint32_t high_pair = low / 100;
    end -= 4;
    put_pair(end, decimal_pairs, high_pair);
    put_pair(end + 2, decimal_pairs, low - high_pair * 100);
    v = rest;
  }
  if (v >= 100) {
    uint32_t rest = v / 100;
    end -= 2;
    put_pair(end, decimal_pairs, v - rest * 100);
    v = rest;
  }
  if (v >= 10) {
    end -= 2;
    put_pair(end, decimal_pairs, v);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// 64-bit division is the slow part of a wide number: it is used only to split
// off blocks of eight digits, which are then rendered in 32 bits.
inline char *decimal_backwards(char *end, uint64_t v) {
  while (v > UINT32_MAX) {
    uint64_t rest = v / 100000000;
    end -= 8;
    eight_digits(end, static_cast<uint32_t>(v - rest * 100000000));
    v = rest;
  }
  return decimal_backwards(end, static_cast<uint32_t>(v));
}

template <typename Unsigned>
inline char *octal_backwards(char *end, Unsigned v) {
  while (v >= 64) {
    end -= 2;
    put_pair(end, octal_pairs, static_cast<unsigned>(v & 63));
    v >>= 6;
  }
  if (v >= 8) {
    end -= 2;
    put_pair(end, octal_pairs, static_cast<unsigned>(v));
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

template <typename Unsigned>
inline char *hex_backwards(char *end, Unsigned v) {
  while (v >= 256) {
    end -= 2;
    put_pair(end, hex_pairs, static_cast<unsigned>(v & 255));
    v >>= 8;
  }
  if (v >= 16) {
    end -= 2;
    put_pair(end, hex_pairs, static_cast<unsigned>(v));
  } else {
    *--end = hex_pairs.text[2 * v + 1];
  }
  return end;
}

// Magnitudes are taken in the unsigned type of the same width, where the most
// negative value's magnitude still fits.
template <typename Signed, typename Unsigned, typename Wide>
inline size_t format_signed(const void *value, char *destination, size_t capacity) {
  Signed v;
  memcpy(&v, value, sizeof v);
  Wide magnitude = static_cast<Unsigned>(v);
  if (v >= 0) {
    return put_digits(destination, capacity, decimal_length(magnitude),
                      [magnitude](char *end) { decimal_backwards(end, magnitude); });
  }
  magnitude = static_cast<Unsigned>(0u - static_cast<Unsigned>(v));
  return put_digits(destination, capacity, decimal_length(magnitude) + 1, [magnitude](char *end) {
    *(decimal_backwards(end, magnitude) - 1) = '-';
  });
}

template <typename Unsigned, typename Wide>
inline size_t format_unsigned(const void *value, char *destination, size_t capacity) {
  Unsigned v;
  memcpy(&v, value, sizeof v);
  Wide wide = v;
  return put_digits(destination, capacity, decimal_length(wide),
                    [wide](char *end) { decimal_backwards(end, wide); });
}

template <typename Unsigned>
inline size_t format_octal(const void *value, char *destination, size_t capacity) {
  Unsigned v;
  memcpy(&v, value, sizeof v);
  return put_digits(destination, capacity, (bit_length(v) + 2) / 3,
                    [v](char *end) { octal_backwards(end, v); });
}

template <typename Unsigned>
inline size_t format_hex(const void *value, char *destination, size_t capacity) {
  Unsigned v;
  memcpy(&v, value, sizeof v);
  return put_digits(destination, capacity, (bit_length(v) + 3) / 4,
                    [v](char *end) { hex_backwards(end, v); });
}

}  // namespace

size_t format_int8(const void *value, char *destination, size_t capacity) {
  return format_signed<int8_t, uint8_t, uint32_t>(value, destination, capacity);
}

size_t format_uint8(const void *value, char *destination, size_t capacity) {
  return format_unsigned<uint8_t, uint32_t>(value, destination, capacity);
}

size_t format_uint8_hex(const void *value, char *destination, size_t capacity) {
  const char *pair = hex_pairs.text + 2 * *static_cast<const uint8_t *>(value);
  if (capacity >= 2) {
    memcpy(destination, pair, 2);
  } else if (capacity == 1) {
    destination[0] = pair[0];
  }
  return 2;
}

size_t format_int16(const void *value, char *destination, size_t capacity) {
  return format_signed<int16_t, uint16_t, uint32_t>(value, destination, capacity);
}

size_t format_uint16(const void *value, char *destination, size_t capacity) {
  return format_unsigned<uint16_t, uint32_t>(value, destination, capacity);
}

size_t format_int32(const void *value, char *destination, size_t capacity) {
  return format_signed<int32_t, uint32_t, uint32_t>(value, destination, capacity);
}

size_t format_uint32(const void *value, char *destination, size_t capacity) {
  return format_unsigned<uint32_t, uint32_t>(value, destination, capacity);
}

size_t format_uint32_octal(const void *value, char *destination, size_t capacity) {
  return format_octal<uint32_t>(value, destination, capacity);
}

size_t format_uint32_hex(const void *value, char *destination, size_t capacity) {
  return format_hex<uint32_t>(value, destination, capacity);
}

size_t format_int64(const void *value, char *destination, size_t capacity) {
  return format_signed<int64_t, uint64_t, uint64_t>(value, destination, capacity);
}

size_t format_uint64(const void *value, char *destination, size_t capacity) {
  return format_unsigned<uint64_t, uint64_t>(value, destination, capacity);
}

size_t format_uint64_octal(const void *value, char *destination, size_t capacity) {
  return format_octal<uint64_t>(value, destination, capacity);
}

size_t format_uint64_hex(const void *value, char *destination, size_t capacity) {
  return format_hex<uint64_t>(value, destination, capacity);
}

size_t format_long(const void *value, char *destination, size_t capacity) {
  return format_int32(value, destination, capacity);
}

size_t format_ulong(const void *value, char *destination, size_t capacity) {
  return format_uint32(value, destination, capacity);
}

size_t format_ulong_octal(const void *value, char *destination, size_t capacity) {
  return format_uint32_octal(value, destination, capacity);
}

size_t format_ulong_hex(const void *value, char *destination, size_t capacity) {
  return format_uint32_hex(value, destination, capacity);
}

size_t format_bytes_hex(const void *value, char *destination, size_t capacity) {
  const ByteSpan *span = static_cast<const ByteSpan *>(value);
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
