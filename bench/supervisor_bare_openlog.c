/* The footprint floor: the least a daemon that logs under this identity can
   be, built with the same compiler and flags as the supervisor. */
#include <syslog.h>
#include <unistd.h>

int main(void) {
  openlog("com.vantorel.brisklet", 0, LOG_DAEMON);
  for (;;) pause();
}
