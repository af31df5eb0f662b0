// SPDX-License-Identifier: MIT
// The Unicode formatters on arbitrary units: each keeps the formatter
// contract at every capacity, and a counted span gives what the same units
// give as NUL-terminated text cut at the span's end.
#include <stdint.h>

#include <vector>

#include "text/format_unicode.h"
#include "text_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses how much of the rest a span covers.
  uint8_t choice = data[0];
  const uint8_t* bytes = data + 1;
  size_t byte_count = size - 1;

  std::vector<uint16_t> units(byte_count / 2);
  if (!units.empty()) {
    memcpy(units.data(), bytes, units.size() * 2);
  }
  uint32_t span_count = units.empty() ? 0 : static_cast<uint32_t>(choice % (units.size() + 1));
  Utf16Span span{units.data(), span_count};
  check_formatter_contract(format_utf16_span, &span);

  std::vector<uint16_t> text(units.begin(), units.begin() + span_count);
  text.push_back(0);
  check_formatter_contract(format_utf16, text.data());
  TEXT_CHECK(format_utf16(text.data(), nullptr, 0) == format_utf16_span(&span, nullptr, 0));
  std::vector<char> from_span(format_utf16_span(&span, nullptr, 0) + 1);
  std::vector<char> from_text(from_span.size());
  format_utf16_span(&span, from_span.data(), from_span.size());
  format_utf16(text.data(), from_text.data(), from_text.size());
  TEXT_CHECK(from_span == from_text);

  std::vector<int32_t> code_points(byte_count / 4 + 1, 0);
  if (byte_count >= 4) {
    memcpy(code_points.data(), bytes, (byte_count / 4) * 4);
  }
  check_formatter_contract(format_utf32, code_points.data());

  ByteSpan raw{bytes, static_cast<uint32_t>(byte_count)};
  check_formatter_contract(format_char_span, &raw);
  return 0;
}
