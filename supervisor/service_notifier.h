// SPDX-License-Identifier: MIT
#pragma once

// systemd's notification protocol, spoken directly: each message is one
// datagram of "NAME=value" lines to the socket that NOTIFY_SOCKET names.
// Sending never waits and never fails the supervision: a service manager
// that is gone or too busy to take a message simply misses it.

#include <stddef.h>

#include "eventloop/event_loop.h"
#include "supervisor/service_environment.h"

struct ServiceNotifier {
  bool active;  // NOTIFY_SOCKET named a usable socket
  int fd;       // the datagram socket the messages leave from, while active
  NotifyAddress address;
  bool failure_logged;  // a failed send is logged once per run
  // WATCHDOG=1 every half of WATCHDOG_USEC, from a pure timer of the loop.
  // Without a watchdog there is no timer, and a resting supervisor makes no
  // system call at all.
  bool watchdog_wanted;
  bool watchdog_registered;
  IoHandle watchdog;
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and opens the socket.
// Without a usable NOTIFY_SOCKET every later call does nothing.
void service_notifier_open(ServiceNotifier* notifier);

// Sends `message` as one datagram.
void service_notify(ServiceNotifier* notifier, const char* message, size_t length);

// The watchdog's timer for the handles of event_loop_run, or null when the
// service manager keeps no watchdog on the supervisor.
IoHandle* service_notifier_watchdog(ServiceNotifier* notifier);

// Takes the watchdog's timer out of the loop, so that the run can end.
void service_notifier_stop_watchdog(ServiceNotifier* notifier);
