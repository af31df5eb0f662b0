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

// Copies n bytes, n at most 32, with at most two fixed-size moves that may
// overlap in the middle: the digit texts are short, and a call into a general
// copy would cost more than producing them.
inline void copy_short(char *destination, const char *source, size_t n) {
  if (n >= 16) {
    memcpy(destination, source, 16);
    memcpy(destination + n - 16, source + n - 16, 16);
  } else if (n >= 8) {
    memcpy(destination, source, 8);
    memcpy(destination + n - 8, source + n - 8, 8);
  } else if (n >= 4) {
    memcpy(destination, source, 4);
    memcpy(destination + n - 4, source + n - 4, 4);
  } else if (n >= 2) {
    memcpy(destination, source, 2);
    memcpy(destination + n - 2, source + n - 2, 2);
  } else if (n == 1) {
    destination[0] = source[0];
  }
}

// The digits are built backwards, ending at the end of a scratch buffer, so
// that their count is known only once they are written and never has to be
// computed beforehand; the text is then copied as far as the room allows.
inline size_t put_text(const char *text, const char *end, char *destination,
                       size_t capacity) {
  size_t length = static_cast<size_t>(end - text);
  copy_short(destination, text, length < capacity ? length : capacity);
  return length;
}

inline char *decimal_backwards(char *end, uint32_t v) {
  while (v >= 100) {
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
  Unsigned magnitude = static_cast<Unsigned>(v);
  if (v < 0) {
    magnitude = static_cast<Unsigned>(0u - magnitude);
  }
  char scratch[24];
  char *end = scratch + sizeof scratch;
  char *text = decimal_backwards(end, static_cast<Wide>(magnitude));
  if (v < 0) {
    *--text = '-';
  }
  return put_text(text, end, destination, capacity);
}

template <typename Unsigned, typename Wide>
inline size_t format_unsigned(const void *value, char *destination, size_t capacity) {
  Unsigned v;
  memcpy(&v, value, sizeof v);
  char scratch[24];
  char *end = scratch + sizeof scratch;
  return put_text(decimal_backwards(end, static_cast<Wide>(v)), end, destination, capacity);
}

template <typename Unsigned>
inline size_t format_octal(const void *value, char *destination, size_t capacity) {
  Unsigned v;
  memcpy(&v, value, sizeof v);
  char scratch[24];
  char *end = scratch + sizeof scratch;
  return put_text(octal_backwards(end, v), end, destination, capacity);
}

template <typename Unsigned>
inline size_t format_hex(const void *value, char *destination, size_t capacity) {
  Unsigned v;
  memcpy(&v, value, sizeof v);
  char scratch[24];
  char *end = scratch + sizeof scratch;
  return put_text(hex_backwards(end, v), end, destination, capacity);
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
