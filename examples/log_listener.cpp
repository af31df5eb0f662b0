// SPDX-License-Identifier: MIT
// A stand-in for the system log daemon, for trying the supervisor on a machine
// that has none: it binds a datagram socket at the given path and prints every
// message that arrives, with its facility and priority spelled out, until it is
// killed. With --private-dev it first builds a private /dev whose log entry
// that socket is (scripts/with-private-log runs it so).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "testsupport/private_log.h"
#include "testsupport/syslog_datagram.h"

namespace {

const char* const priority_names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

const char* facility_name(unsigned facility) {
  switch (facility) {
    case 0:
      return "kern";
    case 1:
      return "user";
    case 3:
      return "daemon";
    case 4:
      return "auth";
    case 10:
      return "authpriv";
    default:
      return "other";
  }
}

// Prints a message as "hh:mm:ss facility.priority identity: text"; what does
// not parse counts as kern.emerg, as a datagram without a priority would.
void print_message(const char* message, size_t length) {
  testsupport::SyslogDatagram parsed;
  testsupport::syslog_datagram_parse(message, length, &parsed);
  unsigned facility = parsed.facility < 0 ? 0 : unsigned(parsed.facility) >> 3;
  int priority = parsed.priority < 0 ? 0 : parsed.priority;
  printf("%.*s %s.%s %.*s\n", int(parsed.time_length), parsed.time, facility_name(facility), priority_names[priority],
         int(parsed.message_length), parsed.message);
  fflush(stdout);
}

int bind_path(const char* program, const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) {
    fprintf(stderr, "%s: socket path too long\n", program);
    return -1;
  }
  strcpy(address.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(path);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    perror("log listener");
    return -1;
  }
  return fd;
}

// Run in a mount namespace of its own, it builds the private /dev there,
// keeping the real one under `real_dev`, which the caller unmounts.
int bind_private_dev(const char* real_dev) {
  const char* failed_step = nullptr;
  int fd = -1;
  if (!testsupport::private_log_build(real_dev, &failed_step) || !testsupport::private_log_bind(&fd, &failed_step)) {
    fprintf(stderr, "log listener: %s: %s\n", failed_step, strerror(errno));
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  bool private_dev = argc == 3 && strcmp(argv[1], "--private-dev") == 0;
  if (argc != 2 && !private_dev) {
    fprintf(stderr, "usage: %s SOCKET-PATH\n       %s --private-dev REAL-DEV-DIRECTORY\n", argv[0], argv[0]);
    return 2;
  }
  int fd = private_dev ? bind_private_dev(argv[2]) : bind_path(argv[0], argv[1]);
  if (fd < 0) return 1;
  static char message[65536];
  for (;;) {
    ssize_t length = recv(fd, message, sizeof message, 0);
    if (length < 0) continue;
    print_message(message, size_t(length));
  }
}
