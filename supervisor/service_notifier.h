// SPDX-License-Identifier: MIT
#pragma once

// systemd's notification protocol, spoken directly: each message is one
// datagram of "NAME=value" lines to the socket that NOTIFY_SOCKET names.
// Sending never waits in the loop and never fails the supervision. A message
// that the service manager's full queue refuses is held back and sent again,
// alone or with the next one, until it goes through: READY=1 lost for good
// would leave a Type=notify start to time out, and the service manager would
// kill a supervisor whose job server runs. A service manager that is gone
// simply misses what is sent.

#include <stddef.h>
#include <stdint.h>

#include "eventloop/event_loop.h"
#include "supervisor/service_environment.h"

// What a message says besides its status line: each is said once, and held
// back until it has gone through.
constexpr uint32_t NOTIFY_READY = 0x1;
constexpr uint32_t NOTIFY_STOPPING = 0x2;
constexpr uint32_t NOTIFY_WATCHDOG = 0x4;

// The longest status line kept, after "STATUS="; a longer one is cut.
constexpr size_t NOTIFY_STATUS_CAPACITY = 480;

struct ServiceNotifier {
  bool active;  // NOTIFY_SOCKET named a usable socket
  int fd;       // the datagram socket the messages leave from, while active
  NotifyAddress address;
  bool failure_logged;  // a failed send is logged once per run
  // What has not gone through yet: the states, and the latest status line
  // when `unsent_status_length` is not 0. Of the status lines only the latest
  // is kept: the service manager shows no other.
  uint32_t unsent_states;
  size_t unsent_status_length;
  char unsent_status[NOTIFY_STATUS_CAPACITY];
  // The retry's pure timer, in the loop for the whole run (like the
  // watchdog's) but armed only while something is unsent, after a delay that
  // doubles with every refused retry. Without anything unsent no timer runs.
  bool retry_registered;
  bool retry_armed;
  IoHandle retry;
  // WATCHDOG=1 every half of WATCHDOG_USEC, from a pure timer of the loop.
  // Without a watchdog there is no timer, and a resting supervisor makes no
  // system call at all.
  bool watchdog_wanted;
  bool watchdog_registered;
  IoHandle watchdog;
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and opens the socket.
// Without a usable NOTIFY_SOCKET every later call does nothing; one that is
// set but unusable is logged.
void service_notifier_open(ServiceNotifier* notifier);

// Sends `states` (NOTIFY_READY, ...) and, unless `status` is null, the status
// line "STATUS=`status`" as one datagram, together with whatever is still
// unsent: a state never goes behind a later status line. What the full queue
// refuses stays unsent; inside the loop the retry's timer sends it, and
// before the loop it waits for the run (service_notifier_retry).
void service_notify(ServiceNotifier* notifier, uint32_t states, const char* status);

// The retry's timer for the handles of event_loop_run, or null without a
// usable NOTIFY_SOCKET. What is unsent when the run starts is sent again at
// its first expiry.
IoHandle* service_notifier_retry(ServiceNotifier* notifier);

// The watchdog's timer for the handles of event_loop_run, or null when the
// service manager keeps no watchdog on the supervisor.
IoHandle* service_notifier_watchdog(ServiceNotifier* notifier);

// Takes the watchdog's timer out of the loop, so that the run can end.
void service_notifier_stop_watchdog(ServiceNotifier* notifier);

// Takes both timers out of the loop, so that the run can end; what is unsent
// stays so, for service_notifier_flush.
void service_notifier_leave_loop(ServiceNotifier* notifier);

// After a failed run: the timers are in no loop any more.
void service_notifier_forget_loop(ServiceNotifier* notifier);

// The process ends next: what is unsent, but for a watchdog ping, is given a
// last chance in sends that wait for room in the queue, at most a second in
// all.
void service_notifier_flush(ServiceNotifier* notifier);
