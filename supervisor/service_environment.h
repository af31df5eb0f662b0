// SPDX-License-Identifier: MIT
#pragma once

// What a service manager that speaks systemd's notification protocol tells
// the supervisor through its environment: where to send its notifications
// (NOTIFY_SOCKET) and how often it wants to hear that the supervisor is alive
// (WATCHDOG_USEC, for the process named by WATCHDOG_PID). Pure functions of
// the texts, so that they can be tested without a service manager.

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "eventloop/event_loop.h"

struct NotifyAddress {
  sockaddr_un address;
  socklen_t length;  // what sendto is given: an abstract name has no NUL
};

// NOTIFY_SOCKET's value: an absolute path, or an abstract name after "@".
// False for none, an empty or relative one, one too long for the address,
// and any other form: the service manager then hears nothing, and only the
// caller can tell an unset variable from one it must report.
bool notify_address_parse(const char* value, NotifyAddress* address);

// Half of WATCHDOG_USEC, the interval at which the supervisor says it is
// alive. False when there is no watchdog for process `self`: WATCHDOG_USEC
// unset, 0 or not a plain decimal number, or WATCHDOG_PID set to anything
// but `self`.
bool watchdog_interval_parse(const char* usec, const char* pid, pid_t self, IoTime* interval);

// Points `kept` at the entries of `environment` in order, leaving out
// NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, and ends it with a null.
// `kept` has room for environment_count(environment) + 1 pointers. Returns
// the number of entries kept.
size_t environment_without_service_variables(char* const* environment, char** kept);

size_t environment_count(char* const* environment);
