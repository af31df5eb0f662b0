// The reader behind /dev/log. It takes up to a batch of datagrams per system
// call, so that the senders, not the reader, set the pace of every figure.
#include <string.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>

#include "supervisor_bench.h"

namespace {

// A detached thread drains the log socket in batches and sorts each datagram: numbered lines are
// checked against the expected sequence and counted, and the rest go to a ring of recent messages.
// Callers reset the tally before a round and then poll copies of it. One lock covers the tally,
// the sequence state and the ring.
constexpr int BATCH = 64;
constexpr size_t MESSAGE_SIZE = 2048;
constexpr size_t RECENT = 16;
const char IDENTITY[] = "com.vantorel.brisklet: ";
// LOG_ERR in the daemon facility: the priority of every job server line.
const char LINE_PRIORITY[] = "<27>";

std::mutex tally_lock;
LogTally tally;
uint64_t expected_number;
uint64_t total_lines;
std::string recent[RECENT];
size_t recent_next;

bool parse_number(const char *digits, uint64_t *number) {
  uint64_t value = 0;
  for (int i = 0; i < BENCH_LINE_DIGITS; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10 + uint64_t(digits[i] - '0');
  }
  *number = value;
  return true;
}

void count_line(const char *message, size_t length, const char *text, int64_t now) {
  size_t text_length = length - size_t(text - message);
  uint64_t number;
  // The length test must precede parse_number, which reads seven digits without a bound of its
  // own. A malformed line leaves expected_number alone, so the next good line also counts as out
  // of order.
  if (memcmp(message, LINE_PRIORITY, sizeof LINE_PRIORITY - 1) != 0 || text_length != BENCH_LINE_BYTES - 1 ||
      !parse_number(text + 5, &number)) {
    ++tally.malformed;
    return;
  }
  if (number != expected_number) ++tally.out_of_order;
  // Resumes from the number that came, so a gap counts once: with 5 expected, 7 then 8 adds one to
  // out_of_order, not two.
  expected_number = number + 1;
  ++tally.lines;
  tally.last_progress_ns = now;
  if (number + 1 == total_lines) tally.last_line_ns = now;
}

void take_message(const char *message, size_t length, int64_t now) {
  ++tally.messages;
  const char *text = static_cast<const char *>(memmem(message, length, IDENTITY, sizeof IDENTITY - 1));
  // Without the identity the whole datagram is taken as the text.
  text = text == nullptr ? message : text + sizeof IDENTITY - 1;
  size_t text_length = length - size_t(text - message);
  if (text_length >= 5 && memcmp(text, "line ", 5) == 0) {
    count_line(message, length, text, now);
    return;
  }
  recent[recent_next % RECENT].assign(message, length);
  ++recent_next;
}

[[noreturn]] void read_forever(int log_socket) {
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
    // MSG_WAITFORONE blocks for the first datagram only, then takes what is already queued, so a
    // lone message is not held back until a batch fills.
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
  tally = {};
  expected_number = 0;
  total_lines = lines;
}

LogTally log_reader_tally() {
  std::lock_guard<std::mutex> guard(tally_lock);
  return tally;
}

void log_reader_print_recent(FILE *out) {
  std::lock_guard<std::mutex> guard(tally_lock);
  // recent_next keeps counting and only the index wraps: after 20 messages this prints 4 to 19,
  // oldest first.
  size_t first = recent_next > RECENT ? recent_next - RECENT : 0;
  fprintf(out, "    last messages on the log socket:\n");
  for (size_t i = first; i < recent_next; ++i) fprintf(out, "      %s\n", recent[i % RECENT].c_str());
}
