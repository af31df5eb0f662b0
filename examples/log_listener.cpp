// A stand-in for the system log daemon, for trying the supervisor on a machine
// that has none: it binds a datagram socket at the given path and prints every
// message that arrives, with its facility and priority spelled out, until it is
// killed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "testsupport/syslog_datagram.h"

namespace {

const char *const priority_names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

const char *facility_name(unsigned facility) {
  switch (facility) {
    case 0: return "kern";
    case 1: return "user";
    case 3: return "daemon";
    case 4: return "auth";
    case 10: return "authpriv";
    default: return "other";
  }
}

// Prints a message as "hh:mm:ss facility.priority identity: text"; what does
// not parse counts as kern.emerg, as a datagram without a priority would.
void print_message(const char *message, size_t length) {
  testsupport::SyslogDatagram parsed;
  testsupport::syslog_datagram_parse(message, length, &parsed);
  unsigned facility = parsed.facility < 0 ? 0 : unsigned(parsed.facility) >> 3;
  int priority = parsed.priority < 0 ? 0 : parsed.priority;
  printf("%.*s %s.%s %.*s\n", int(parsed.time_length), parsed.time, facility_name(facility),
         priority_names[priority], int(parsed.message_length), parsed.message);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SOCKET-PATH\n", argv[0]);
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) {
    fprintf(stderr, "%s: socket path too long\n", argv[0]);
    return 2;
  }
  strcpy(address.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  unlink(argv[1]);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    perror("log listener");
    return 1;
  }
  static char message[65536];
  for (;;) {
    ssize_t length = recv(fd, message, sizeof message, 0);
    if (length < 0) continue;
    print_message(message, size_t(length));
  }
}
