// SPDX-License-Identifier: MIT
#include "supervisor/system_log.h"

#include <errno.h>
#include <stdarg.h>
#include <syslog.h>

void log_with_error(int error, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  errno = error;
  vsyslog(LOG_CRIT, format, arguments);
  va_end(arguments);
}
