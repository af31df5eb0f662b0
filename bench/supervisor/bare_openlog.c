// SPDX-License-Identifier: MIT
/* The footprint floor: the least a daemon that logs under this identity can
   be, built with the same compiler and flags as the supervisor. Given
   "--log-once" it also sends one message, which shows what the first syslog
   call alone maps in. */
#include <string.h>
#include <syslog.h>
#include <unistd.h>

int main(int argc, char** argv) {
  openlog("com.vantorel.brisklet", 0, LOG_DAEMON);
  if (argc > 1 && strcmp(argv[1], "--log-once") == 0) syslog(LOG_ERR, "%s", "Starting job service");
  for (;;) pause();
}
