// SPDX-License-Identifier: MIT
#include "testsupport/syslog_datagram.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected result of one parse. The test keeps the pieces that precede a failed split: when
// `complete` is false, `identity` is empty and `text` equals `message`, and a priority that cannot
// be read gives -1 for both codes.
struct DatagramCase {
  const char* name;
  std::string datagram;
  bool complete;
  int facility;
  int priority;
  std::string time;
  std::string message;
  std::string identity;
  std::string text;
};

// The tests, the benchmark and the log listener all read the log through this
// parser: a wrong split would show up there as missing or misfiled messages.
TEST(SyslogDatagram, SplitsWhatSyslogSends) {
  // The number in angle brackets is facility plus severity, with the facility in steps of 8: 27 is
  // LOG_DAEMON (24) plus LOG_ERR (3), and 13 is LOG_USER (8) plus LOG_NOTICE (5). The identity
  // ends at the first colon followed by a space, so "id: a: b" gives "id" and "a: b", while "a:b"
  // has no identity.
  const DatagramCase cases[] = {
      {"whole", "<27>Dec 16 19:10:46 com.vantorel.brisklet: Job server started", true, LOG_DAEMON, LOG_ERR, "19:10:46",
       "com.vantorel.brisklet: Job server started", "com.vantorel.brisklet", "Job server started"},
      {"text holding a separator", "<30>Jan  2 03:04:05 id: a: b", true, LOG_DAEMON, LOG_INFO, "03:04:05", "id: a: b",
       "id", "a: b"},
      {"empty text", "<13>Jan  2 03:04:05 id: ", true, LOG_USER, LOG_NOTICE, "03:04:05", "id: ", "id", ""},
      {"colon without a space", "<27>Jan  2 03:04:05 a:b", false, LOG_DAEMON, LOG_ERR, "03:04:05", "a:b", "", "a:b"},
      {"no timestamp", "<30>short", false, LOG_DAEMON, LOG_INFO, "", "short", "", "short"},
      {"no priority", "no priority: here", false, -1, -1, "", "no priority: here", "", "no priority: here"},
      {"unclosed priority", "<30 Jan  2 03:04:05 id: x", false, -1, -1, "", "<30 Jan  2 03:04:05 id: x", "",
       "<30 Jan  2 03:04:05 id: x"},
      {"empty priority", "<>Jan  2 03:04:05 id: x", false, -1, -1, "", "<>Jan  2 03:04:05 id: x", "",
       "<>Jan  2 03:04:05 id: x"},
  };
  for (const DatagramCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SyslogDatagram parsed;
    EXPECT_EQ(testsupport::syslog_datagram_parse(c.datagram.data(), c.datagram.size(), &parsed), c.complete);
    EXPECT_EQ(parsed.facility, c.facility);
    EXPECT_EQ(parsed.priority, c.priority);
    // The parsed parts are pointer and length, so each string is built from its length and not
    // from a terminator.
    EXPECT_EQ(std::string(parsed.time, parsed.time_length), c.time);
    EXPECT_EQ(std::string(parsed.message, parsed.message_length), c.message);
    EXPECT_EQ(std::string(parsed.identity, parsed.identity_length), c.identity);
    EXPECT_EQ(std::string(parsed.text, parsed.text_length), c.text);
  }
}

}  // namespace
