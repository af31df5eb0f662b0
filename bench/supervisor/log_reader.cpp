// SPDX-License-Identifier: MIT
// The reader behind /dev/log. It takes up to a batch of datagrams per system
// call, so that the senders, not the reader, set the pace of every figure.
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>

#include <mutex>
#include <string>
#include <thread>

#include "supervisor_bench.h"
#include "testsupport/syslog_datagram.h"

namespace {

// A detached thread drains the log socket in batches and takes tally_lock once per batch, sorting
// each datagram into the tally of numbered lines or a ring of other recent messages. Callers
// reset, copy and print that state under the same lock.
constexpr int BATCH = 64;
constexpr size_t MESSAGE_SIZE = 2048;
constexpr size_t RECENT = 16;
const char IDENTITY[] = "com.vantorel.brisklet";

std::mutex tally_lock;
LogTally tally;
uint64_t expected_number;
uint64_t total_lines;
std::string recent[RECENT];
size_t recent_next;

bool parse_number(const char* digits, uint64_t* number) {
  uint64_t value = 0;
  for (int i = 0; i < BENCH_LINE_DIGITS; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10 + uint64_t(digits[i] - '0');
  }
  *number = value;
  return true;
}

// Every job server line is logged as LOG_ERR in the daemon facility.
void count_line(const testsupport::SyslogDatagram& parsed, int64_t now) {
  uint64_t number;
  // The length is tested before parse_number, which reads a fixed count of digits and has no bound
  // of its own.
  if (parsed.facility != LOG_DAEMON || parsed.priority != LOG_ERR || parsed.text_length != BENCH_LINE_BYTES - 1 ||
      !parse_number(parsed.text + 5, &number)) {
    ++tally.malformed;
    return;
  }
  // Counting resumes from the number just seen, so a gap counts once: 0, 1, 5, 6 adds one, not
  // two.
  if (number != expected_number) ++tally.out_of_order;
  expected_number = number + 1;
  ++tally.lines;
  tally.last_progress_ns = now;
  // The end is recognised by number, not by count, so lines lost earlier do not hide it.
  if (number + 1 == total_lines) tally.last_line_ns = now;
}

void take_message(const char* message, size_t length, int64_t now) {
  ++tally.messages;
  testsupport::SyslogDatagram parsed;
  testsupport::syslog_datagram_parse(message, length, &parsed);
  bool ours =
      parsed.identity_length == sizeof IDENTITY - 1 && memcmp(parsed.identity, IDENTITY, sizeof IDENTITY - 1) == 0;
  if (ours && parsed.text_length >= 5 && memcmp(parsed.text, "line ", 5) == 0) {
    count_line(parsed, now);
    return;
  }
  // recent_next grows without wrapping and only the slot is reduced: index 17 overwrites slot 1.
  recent[recent_next % RECENT].assign(message, length);
  ++recent_next;
}

[[noreturn]] void read_forever(int log_socket) {
  // Static, because 64 buffers of 2048 bytes would put 128 KiB on the thread's stack.
  static char buffers[BATCH][MESSAGE_SIZE];
  mmsghdr headers[BATCH];
  iovec vectors[BATCH];
  for (;;) {
    for (int i = 0; i < BATCH; ++i) {
      vectors[i] = {buffers[i], MESSAGE_SIZE};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE blocks for the first datagram only, so a partly filled batch is not held
    // back.
    int received = recvmmsg(log_socket, headers, BATCH, MSG_WAITFORONE, nullptr);
    if (received <= 0) continue;
    int64_t now = monotonic_ns();
    std::lock_guard<std::mutex> guard(tally_lock);
    for (int i = 0; i < received; ++i) take_message(buffers[i], headers[i].msg_len, now);
  }
}

}  // namespace

void log_reader_start(int log_socket) { std::thread(read_forever, log_socket).detach(); }

void log_reader_reset(uint64_t lines) {
  std::lock_guard<std::mutex> guard(tally_lock);
  // The recent messages are kept across a reset.
  tally = {};
  expected_number = 0;
  total_lines = lines;
}

LogTally log_reader_tally() {
  std::lock_guard<std::mutex> guard(tally_lock);
  return tally;
}

void log_reader_print_recent(FILE* out) {
  std::lock_guard<std::mutex> guard(tally_lock);
  // Oldest first: with recent_next at 20, indexes 4 to 19 are printed.
  size_t first = recent_next > RECENT ? recent_next - RECENT : 0;
  fprintf(out, "    last messages on the log socket:\n");
  for (size_t i = first; i < recent_next; ++i) fprintf(out, "      %s\n", recent[i % RECENT].c_str());
}
