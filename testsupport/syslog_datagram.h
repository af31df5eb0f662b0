// SPDX-License-Identifier: MIT
#pragma once

// The datagrams that syslog(3) sends to /dev/log, as the tests, the
// benchmarks and the demo's log listener read them:
// "<PRI>Mmm dd hh:mm:ss IDENTITY: TEXT". Parsing points into the datagram and
// copies nothing, so that the benchmark's reader can keep up with a flood.

#include <stddef.h>

namespace testsupport {

struct SyslogDatagram {
  int facility;         // as in syslog.h, e.g. LOG_DAEMON; -1 without a "<PRI>"
  int priority;         // LOG_ERR, ...; -1 without a "<PRI>"
  const char* time;     // "hh:mm:ss", not terminated
  size_t time_length;   // 8, or 0 without a timestamp
  const char* message;  // after the timestamp: "IDENTITY: TEXT"
  size_t message_length;
  const char* identity;  // empty without a ": "
  size_t identity_length;
  const char* text;  // after "IDENTITY: "; the whole message without one
  size_t text_length;
};

// Fills `parsed` as far as the datagram has the form; true when it has all of
// it (priority, timestamp, identity and text).
bool syslog_datagram_parse(const char* data, size_t length, SyslogDatagram* parsed);

}  // namespace testsupport
