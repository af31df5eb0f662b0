// SPDX-License-Identifier: MIT
#pragma once

#include <stdint.h>
#include <syslog.h>

#include "process/failure.h"

// The one way the daemon reports a failed system call: at LOG_CRIT, the
// message, then ", error " with the system's text for the error and its
// number, as in "Cannot open /srv/work, error Permission denied(13)".
// `what` is a format (a literal) whose arguments follow; the error is passed
// in, never read from errno here, so that a clean-up between the failure and
// the report cannot change what is reported.
#define log_system_error(error, what, ...) \
  log_with_error((error), what ", error %m(%u)" __VA_OPT__(, ) __VA_ARGS__, static_cast<unsigned>(error))

// Logs `format` at LOG_CRIT with errno set to `error`, for the "%m" in it.
// Use log_system_error, which writes the error's part of the format.
[[gnu::format(printf, 2, 3)]] void log_with_error(int error, const char* format, ...);

// A failure of the process machine, the same way: the message, then ", error "
// with the failure kind's text and the system error's number.
#define log_machine_failure(failure, what)                                   \
  syslog(LOG_CRIT, what ", error %s(%u)", failure_kind_text((failure).kind), \
         static_cast<unsigned>((failure).system_error))

// A number shown as "%u": exit codes, signals and error numbers, which are
// never negative where they are shown.
inline unsigned shown_number(int32_t value) { return static_cast<unsigned>(value); }
