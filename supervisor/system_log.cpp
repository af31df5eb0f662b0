// SPDX-License-Identifier: MIT
#include "supervisor/system_log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "system/syscall_internal.h"

using namespace brisklet_internal;

namespace {

constexpr char IDENTITY[] = "com.vantorel.brisklet";
constexpr char JOB_SERVER[] = "job server";

bool to_system_log = true;
bool to_standard_error = false;

// The daemon's own message, formatted before it is escaped; a longer one is
// formatted once more into memory of its size.
char text[4096];

// Messages on their way to standard error. A line of the job server (shorter
// than its buffer of 4096 bytes) fits with every byte escaped, so the lines of
// one chunk go out in one write, or in a few when escaped bytes make them
// long; a longer message of the daemon goes out in several.
char output[4 * 4096 + 64];
// Room for the level, an origin, ": " and the newline around a message.
constexpr size_t FRAME_SIZE = 3 + sizeof IDENTITY + 2 + 1;
size_t output_used = 0;

bool system_log_answers() {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
  // The C library's logger connects a datagram socket and, where /dev/log is
  // a stream socket, a stream socket instead: the same two tries here.
  const int types[] = {SOCK_DGRAM, SOCK_STREAM};
  for (int type : types) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    // Without a descriptor nothing can be learnt about the log, and a
    // shortage now says nothing about it: the system log keeps its place.
    if (fd < 0) return true;
    int result = sys_retry([&] { return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address); });
    int error = errno;
    close_retrying(fd);
    if (result == 0) return true;
    if (error != EPROTOTYPE) return false;
  }
  return false;
}

// A standard error closed at start is left alone: its number may be handed
// to a descriptor of the daemon's own, which messages must never reach.
bool standard_error_open() { return fcntl(STDERR_FILENO, F_GETFD) >= 0; }

// A reader that is slow to take the lines holds the daemon up, as a blocking
// standard error would; a reader that is gone (EPIPE, SIGPIPE being ignored)
// or any other failure drops the message.
void write_output() {
  const char* data = output;
  size_t length = output_used;
  output_used = 0;
  while (length > 0) {
    ssize_t written = sys_retry([&] { return write(STDERR_FILENO, data, length); });
    if (written > 0) {
      data += written;
      length -= static_cast<size_t>(written);
      continue;
    }
    if (written == 0 || errno != EAGAIN) return;
    pollfd writable = {STDERR_FILENO, POLLOUT, 0};
    if (sys_retry([&] { return poll(&writable, 1, -1); }) < 0) return;
  }
}

void put_plain(const char* text_part, size_t length) {
  memcpy(output + output_used, text_part, length);
  output_used += length;
}

// Control bytes would act on the reader's terminal, and a newline would start
// a line that seems to be another message: each but tab is shown as '#' and
// its three octal digits. Bytes from 0x80 are left as they are, so UTF-8
// text stays readable.
void put_escaped(const char* text_part) {
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text_part); *at != '\0'; ++at) {
    if (output_used > sizeof output - 5) write_output();
    unsigned char byte = *at;
    if ((byte >= 0x20 && byte != 0x7f) || byte == '\t') {
      output[output_used++] = static_cast<char>(byte);
      continue;
    }
    output[output_used++] = '#';
    output[output_used++] = static_cast<char>('0' + (byte >> 6));
    output[output_used++] = static_cast<char>('0' + ((byte >> 3) & 7));
    output[output_used++] = static_cast<char>('0' + (byte & 7));
  }
}

// "<N>ORIGIN: TEXT" and a newline, N the priority's level as the service
// managers' and container runtimes' log collectors read it.
template <size_t ORIGIN_SIZE>
void put_message(int priority, const char (&origin)[ORIGIN_SIZE], const char* message) {
  char level[3] = {'<', static_cast<char>('0' + LOG_PRI(priority)), '>'};
  put_plain(level, sizeof level);
  put_plain(origin, ORIGIN_SIZE - 1);
  put_plain(": ", 2);
  put_escaped(message);
  output[output_used++] = '\n';
}

template <size_t ORIGIN_SIZE>
void write_message(int priority, const char (&origin)[ORIGIN_SIZE], const char* message) {
  put_message(priority, origin, message);
  write_output();
}

[[gnu::format(printf, 2, 0)]] void write_daemon_message(int priority, const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  int length = vsnprintf(text, sizeof text, format, arguments);
  char* long_text = nullptr;
  if (length >= static_cast<int>(sizeof text)) {
    long_text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    // Without the memory the message is shown cut at the buffer's size.
    if (long_text != nullptr) vsnprintf(long_text, static_cast<size_t>(length) + 1, format, again);
  }
  va_end(again);
  if (length >= 0) write_message(priority, IDENTITY, long_text != nullptr ? long_text : text);
  free(long_text);
}

[[gnu::format(printf, 2, 0)]] void vdaemon_log(int priority, const char* format, va_list arguments) {
  // "%m" is read from errno by each formatting, and a caller's errno
  // survives the message.
  int error = errno;
  if (to_system_log) {
    va_list copy;
    va_copy(copy, arguments);
    vsyslog(priority, format, copy);
    va_end(copy);
    errno = error;
  }
  if (to_standard_error) write_daemon_message(priority, format, arguments);
  errno = error;
}

}  // namespace

void daemon_log_open(bool copy_to_standard_error) {
  to_system_log = system_log_answers();
  to_standard_error = (copy_to_standard_error || !to_system_log) && standard_error_open();
  // A log that goes away later loses the messages from then on, as the
  // C library's logger drops what it cannot send; one that appears later is
  // not looked for.
  if (to_system_log) openlog(IDENTITY, 0, LOG_DAEMON);
}

void daemon_log_close() {
  if (to_system_log) closelog();
}

bool daemon_log_reaches_standard_error() { return to_standard_error; }

void daemon_log(int priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vdaemon_log(priority, format, arguments);
  va_end(arguments);
}

void log_job_server_lines(char* const* lines, uint32_t count) {
  int error = errno;
  if (to_system_log) {
    for (uint32_t i = 0; i < count; ++i) syslog(LOG_ERR, "%s", lines[i]);
  }
  if (to_standard_error) {
    for (uint32_t i = 0; i < count; ++i) {
      // Written before a line that might not fit, which then fits whole.
      if (output_used + 4 * strlen(lines[i]) + FRAME_SIZE > sizeof output) write_output();
      put_message(LOG_ERR, JOB_SERVER, lines[i]);
    }
    write_output();
  }
  errno = error;
}

void log_with_error(int error, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  errno = error;
  vdaemon_log(LOG_CRIT, format, arguments);
  va_end(arguments);
}
