// SPDX-License-Identifier: MIT
#pragma once

#include <stdint.h>
#include <syslog.h>

#include "process/failure.h"

// Every message of the daemon goes through daemon_log, and every line of a job
// server's error output or panic file through log_job_server_line, so that
// where they go is decided once, by daemon_log_open. The system log receives
// them exactly as syslog(3) would send them; standard error receives each as
// one line "<N>ORIGIN: TEXT", N the priority's number, ORIGIN
// "com.vantorel.brisklet" for the daemon's own messages and "job server" for
// the job server's lines, every control byte of TEXT but tab shown as '#'
// and three octal digits.

// Opens the log before the first message. Standard error receives every
// message when `copy_to_standard_error` asks for it, and also when no system
// log answers at /dev/log: a daemon in a container would otherwise say
// nothing at all. Standard error is used only when it was open.
void daemon_log_open(bool copy_to_standard_error);
void daemon_log_close();

// True when messages reach standard error, so that nothing else need repeat
// them there.
bool daemon_log_reaches_standard_error();

[[gnu::format(printf, 2, 3)]] void daemon_log(int priority, const char* format, ...);

// Lines of a job server's error output or panic file, each at LOG_ERR: in
// the system log as the argument of "%s", never as a format. On standard
// error the lines of one call go out together, in one write where they fit.
void log_job_server_lines(char* const* lines, uint32_t count);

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
#define log_machine_failure(failure, what)                                       \
  daemon_log(LOG_CRIT, what ", error %s(%u)", failure_kind_text((failure).kind), \
             static_cast<unsigned>((failure).system_error))

// A number shown as "%u": exit codes, signals and error numbers, which are
// never negative where they are shown.
inline unsigned shown_number(int32_t value) { return static_cast<unsigned>(value); }
