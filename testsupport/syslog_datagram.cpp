// SPDX-License-Identifier: MIT
#include "testsupport/syslog_datagram.h"

#include <string.h>
#include <syslog.h>

namespace testsupport {
namespace {

// "Mmm dd hh:mm:ss " has a fixed width.
constexpr size_t TIMESTAMP_WIDTH = 16;

// Reads "<digits>" at the start; the length taken, 0 when there is none.
size_t parse_code(const char* data, size_t length, int* code) {
  // The shortest code, "<0>", has three bytes.
  if (length < 3 || data[0] != '<') return 0;
  size_t at = 1;
  int value = 0;
  for (; at < length && data[at] >= '0' && data[at] <= '9'; ++at) value = value * 10 + (data[at] - '0');
  // Refuses "<>" and digits with no '>' after them; "<13>" stores 13 and returns 4.
  if (at == 1 || at >= length || data[at] != '>') return 0;
  *code = value;
  return at + 1;
}

// The first ": ", which ends the identity.
const char* find_separator(const char* data, size_t length) {
  const char* end = data + length;
  for (const char* at = data; at + 1 < end; ++at) {
    // The search leaves out the last byte, so at[1] can be read. In "a:b: c" the colon at 1 is
    // passed over and the one at 3 is returned.
    at = static_cast<const char*>(memchr(at, ':', static_cast<size_t>(end - at - 1)));
    if (at == nullptr) return nullptr;
    if (at[1] == ' ') return at;
  }
  return nullptr;
}

}  // namespace

// Fills the result in stages, so that after a false return the message and text still hold what
// follows the last part recognised. All pointers lead into data, which must outlive the result.
bool syslog_datagram_parse(const char* data, size_t length, SyslogDatagram* parsed) {
  *parsed = {-1, -1, data, 0, data, length, data, 0, data, length};
  int code = 0;
  size_t taken = parse_code(data, length, &code);
  if (taken == 0) return false;
  // The facility stays shifted, as the LOG_ constants of syslog.h are: "<30>" gives 24, which is
  // LOG_DAEMON, and priority 6.
  parsed->facility = code & LOG_FACMASK;
  parsed->priority = code & LOG_PRIMASK;
  const char* rest = data + taken;
  size_t rest_length = length - taken;
  parsed->message = parsed->text = rest;
  parsed->message_length = parsed->text_length = rest_length;
  // At least one byte must follow the timestamp, of which only the closing blank is checked.
  if (rest_length <= TIMESTAMP_WIDTH || rest[TIMESTAMP_WIDTH - 1] != ' ') return false;
  // In "Jan 02 03:04:05 " the clock time begins at offset 7 and takes 8 characters.
  parsed->time = rest + 7;
  parsed->time_length = 8;
  rest += TIMESTAMP_WIDTH;
  rest_length -= TIMESTAMP_WIDTH;
  parsed->message = parsed->text = rest;
  parsed->message_length = parsed->text_length = rest_length;
  const char* separator = find_separator(rest, rest_length);
  if (separator == nullptr) return false;
  parsed->identity = rest;
  parsed->identity_length = static_cast<size_t>(separator - rest);
  // "app: hi" gives the identity "app" and the text "hi", 7 - 3 - 2 = 2 bytes long, while the
  // message keeps all 7.
  parsed->text = separator + 2;
  parsed->text_length = rest_length - parsed->identity_length - 2;
  return true;
}

}  // namespace testsupport
