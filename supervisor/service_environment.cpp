// SPDX-License-Identifier: MIT
#include "supervisor/service_environment.h"

#include <stdint.h>
#include <string.h>

#include "text/parse.h"

namespace {

constexpr uint64_t MICROSECONDS_PER_SECOND = 1000000;

// The variables that speak for the supervisor alone. A job server that
// received them and speaks the protocol itself would speak for the
// supervisor: under NotifyAccess=all its STOPPING=1 or WATCHDOG=1 would be
// taken for the supervisor's, and its pings would keep a wedged supervisor
// alive; under NotifyAccess=main every message it sends is refused with a
// warning in the journal.
constexpr const char* service_variables[] = {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="};

bool is_service_variable(const char* entry) {
  for (const char* prefix : service_variables) {
    if (strncmp(entry, prefix, strlen(prefix)) == 0) return true;
  }
  return false;
}

// The parsers skip leading blanks and wrap around; a value the service
// manager wrote is digits only, and anything else is not taken for one.
bool is_plain_number(const char* text) {
  if (*text == '\0' || strlen(text) > 19) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

bool notify_address_parse(const char* value, NotifyAddress* address) {
  if (value == nullptr) return false;
  size_t length = strlen(value);
  if (length < 2 || (value[0] != '/' && value[0] != '@')) return false;
  *address = {};
  address->address.sun_family = AF_UNIX;
  if (value[0] == '@') {
    // An abstract name is all the bytes after the leading NUL, and no more:
    // a NUL at its end would make it another name.
    if (length > sizeof address->address.sun_path) return false;
    memcpy(address->address.sun_path + 1, value + 1, length - 1);
    address->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    return true;
  }
  if (length >= sizeof address->address.sun_path) return false;
  memcpy(address->address.sun_path, value, length + 1);
  address->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
  return true;
}

bool watchdog_interval_parse(const char* usec, const char* pid, pid_t self, IoTime* interval) {
  if (usec == nullptr || !is_plain_number(usec)) return false;
  if (pid != nullptr) {
    if (!is_plain_number(pid)) return false;
    uint64_t owner = 0;
    parse_uint64(pid, &owner);
    if (owner != static_cast<uint64_t>(self)) return false;
  }
  uint64_t microseconds = 0;
  parse_uint64(usec, &microseconds);
  if (microseconds == 0) return false;
  // Half the interval; an odd microsecond leaves 500 nanoseconds, so that
  // even WATCHDOG_USEC=1 gives a timer and never an immediate one.
  uint64_t half = microseconds / 2;
  uint64_t seconds = half / MICROSECONDS_PER_SECOND;
  if (seconds > INT32_MAX) {
    *interval = IoTime{INT32_MAX, 0};
    return true;
  }
  uint64_t nanoseconds = half % MICROSECONDS_PER_SECOND * 1000 + microseconds % 2 * 500;
  *interval = IoTime{static_cast<int32_t>(seconds), static_cast<int32_t>(nanoseconds)};
  return true;
}

size_t environment_count(char* const* environment) {
  size_t count = 0;
  if (environment == nullptr) return 0;
  while (environment[count] != nullptr) ++count;
  return count;
}

size_t environment_without_service_variables(char* const* environment, char** kept) {
  size_t count = 0;
  for (size_t i = 0; environment != nullptr && environment[i] != nullptr; ++i) {
    if (!is_service_variable(environment[i])) kept[count++] = environment[i];
  }
  kept[count] = nullptr;
  return count;
}
