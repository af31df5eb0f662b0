// SPDX-License-Identifier: MIT
#include "supervisor/service_notifier.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "system/syscall_internal.h"
#include "supervisor/system_log.h"
#include "supervisor/timer_handle.h"

using namespace brisklet_internal;

namespace {

// A busy service manager usually takes its queue in within milliseconds; one
// that stays busy is asked no more than once a second.
constexpr int64_t first_retry_nanoseconds = 10000000;
constexpr int64_t longest_retry_nanoseconds = 1000000000;

// The last chance before the process ends: this many sends, each waiting up
// to this long for room in the queue. Counted sends rather than one long
// wait, so that a send cut short by a signal cannot start the wait over.
constexpr int flush_sends = 4;
constexpr timeval flush_send_wait = {0, 250000};

struct StateLine {
  uint32_t state;
  const char* line;
};

// In the order the service manager is to read them: READY before STOPPING.
constexpr StateLine state_lines[] = {
    {NOTIFY_READY, "READY=1"}, {NOTIFY_STOPPING, "STOPPING=1"}, {NOTIFY_WATCHDOG, "WATCHDOG=1"}};
constexpr char status_prefix[] = "STATUS=";

// Every state line and the longest status line.
constexpr size_t MESSAGE_CAPACITY = 64 + NOTIFY_STATUS_CAPACITY;

IoTime io_time(int64_t nanoseconds) {
  return IoTime{static_cast<int32_t>(nanoseconds / 1000000000), static_cast<int32_t>(nanoseconds % 1000000000)};
}

IoTime doubled_delay(IoTime delay) {
  int64_t nanoseconds = (int64_t{delay.seconds} * 1000000000 + delay.nanoseconds) * 2;
  return io_time(nanoseconds < longest_retry_nanoseconds ? nanoseconds : longest_retry_nanoseconds);
}

bool has_unsent(const ServiceNotifier* notifier) {
  return notifier->unsent_states != 0 || notifier->unsent_status_length != 0;
}

// A full queue takes the message later; any other failure (nobody listens at
// the address) would only repeat itself.
bool queue_full(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

void log_failure(ServiceNotifier* notifier, int error) {
  if (notifier->failure_logged) return;
  log_system_error(error, "Cannot notify the service manager");
  notifier->failure_logged = true;
}

void append_line(char* message, size_t* length, const char* prefix, const char* text, size_t text_length) {
  if (*length > 0) message[(*length)++] = '\n';
  size_t prefix_length = strlen(prefix);
  memcpy(message + *length, prefix, prefix_length);
  memcpy(message + *length + prefix_length, text, text_length);
  *length += prefix_length + text_length;
}

size_t compose_unsent(const ServiceNotifier* notifier, char (&message)[MESSAGE_CAPACITY]) {
  size_t length = 0;
  for (const StateLine& state : state_lines) {
    if (notifier->unsent_states & state.state) append_line(message, &length, state.line, "", 0);
  }
  if (notifier->unsent_status_length != 0)
    append_line(message, &length, status_prefix, notifier->unsent_status, notifier->unsent_status_length);
  return length;
}

void forget_unsent(ServiceNotifier* notifier) {
  notifier->unsent_states = 0;
  notifier->unsent_status_length = 0;
}

// One attempt at all that is unsent, as one datagram; -1 with errno as
// sendto leaves it.
ssize_t send_unsent(ServiceNotifier* notifier, int flags) {
  char message[MESSAGE_CAPACITY];
  size_t length = compose_unsent(notifier, message);
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&notifier->address.address);
  ssize_t sent = sendto(notifier->fd, message, length, flags | MSG_NOSIGNAL, address, notifier->address.length);
  if (sent >= 0) forget_unsent(notifier);
  return sent;
}

void arm_retry(ServiceNotifier* notifier) {
  // Before the run the timer is handed to it; after the run the flush has
  // the last word.
  if (!notifier->retry_registered || notifier->retry_armed) return;
  notifier->retry_armed = true;
  notifier->retry.request = IO_REQ_READ | IO_REQ_DEFER;
  int error = 0;
  // Deferred: the callers are callbacks of the loop with work left to do (a
  // data callback's last action must be the continue of the process
  // machine). A deferred request is only queued: it cannot fail or jump.
  io_handle_request(&notifier->retry, &error);
}

void disarm_retry(ServiceNotifier* notifier) {
  notifier->retry.timeout = io_time(first_retry_nanoseconds);
  if (!notifier->retry_armed) return;
  notifier->retry_armed = false;
  // A request for nothing takes the timer off its deadline and arms none;
  // deferred like the arming, for the same callers.
  notifier->retry.request = IO_REQ_DEFER;
  int error = 0;
  io_handle_request(&notifier->retry, &error);
}

void send_or_hold(ServiceNotifier* notifier) {
  if (sys_retry([&] { return send_unsent(notifier, MSG_DONTWAIT); }) < 0) {
    int error = errno;
    log_failure(notifier, error);
    if (queue_full(error)) {
      arm_retry(notifier);
      return;
    }
    forget_unsent(notifier);
  }
  disarm_retry(notifier);
}

void retry_unsent(IoHandle* handle, int) {
  ServiceNotifier* notifier = static_cast<ServiceNotifier*>(handle->context);
  notifier->retry_armed = false;
  handle->timeout = doubled_delay(handle->timeout);
  send_or_hold(notifier);
}

void send_watchdog(IoHandle* handle, int) {
  ServiceNotifier* notifier = static_cast<ServiceNotifier*>(handle->context);
  // A ping that the full queue refuses is retried like any message: the
  // loop that retries it is the loop it vouches for, and a service manager
  // that takes its queue in before the watchdog runs out must hear it.
  service_notify(notifier, NOTIFY_WATCHDOG, nullptr);
  handle->request = IO_REQ_READ;
  int error = 0;
  // A pure timer with a timeout never completes at once, so this returns;
  // it fails only when the clock cannot be read, and then the watchdog
  // leaves the loop rather than keep it from ending.
  if (io_handle_request(handle, &error)) return;
  service_notifier_stop_watchdog(notifier);
}

void set_up_watchdog(ServiceNotifier* notifier, IoTime interval) {
  notifier->watchdog = timer_handle(send_watchdog, notifier, interval, IO_REQ_READ);
  notifier->watchdog_wanted = true;
}

}  // namespace

void service_notifier_open(ServiceNotifier* notifier) {
  const char* value = getenv("NOTIFY_SOCKET");
  if (value == nullptr) return;
  if (!notify_address_parse(value, &notifier->address)) {
    // Under Type=notify the start would time out without a word.
    log_failure(notifier, EINVAL);
    return;
  }
  // A blocking socket, for the flush's waiting sends; every other send says
  // MSG_DONTWAIT.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_failure(notifier, errno);
    return;
  }
  notifier->fd = fd;
  notifier->active = true;
  notifier->retry = timer_handle(retry_unsent, notifier, io_time(first_retry_nanoseconds), 0);
  IoTime interval;
  if (watchdog_interval_parse(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid(), &interval))
    set_up_watchdog(notifier, interval);
}

void service_notify(ServiceNotifier* notifier, uint32_t states, const char* status) {
  if (!notifier->active) return;
  notifier->unsent_states |= states;
  if (status != nullptr) {
    size_t length = strnlen(status, sizeof notifier->unsent_status);
    memcpy(notifier->unsent_status, status, length);
    notifier->unsent_status_length = length;
  }
  if (has_unsent(notifier)) send_or_hold(notifier);
}

IoHandle* service_notifier_retry(ServiceNotifier* notifier) {
  if (!notifier->active) return nullptr;
  notifier->retry_registered = true;
  // What the full queue refused before the run goes at the first expiry.
  notifier->retry_armed = has_unsent(notifier);
  notifier->retry.request = notifier->retry_armed ? IO_REQ_READ : 0;
  return &notifier->retry;
}

IoHandle* service_notifier_watchdog(ServiceNotifier* notifier) {
  if (!notifier->watchdog_wanted) return nullptr;
  notifier->watchdog_registered = true;
  return &notifier->watchdog;
}

void service_notifier_stop_watchdog(ServiceNotifier* notifier) {
  if (!notifier->watchdog_registered) return;
  io_handle_remove(&notifier->watchdog);
  notifier->watchdog_registered = false;
  notifier->watchdog_wanted = false;
}

void service_notifier_leave_loop(ServiceNotifier* notifier) {
  service_notifier_stop_watchdog(notifier);
  if (!notifier->retry_registered) return;
  io_handle_remove(&notifier->retry);
  notifier->retry_registered = false;
  notifier->retry_armed = false;
}

void service_notifier_forget_loop(ServiceNotifier* notifier) {
  notifier->watchdog_registered = false;
  notifier->retry_registered = false;
  notifier->retry_armed = false;
}

void service_notifier_flush(ServiceNotifier* notifier) {
  if (!notifier->active) return;
  // A ping says nothing that the end of the process does not say better.
  notifier->unsent_states &= ~NOTIFY_WATCHDOG;
  if (!has_unsent(notifier)) return;
  // Without its time limit a waiting send would wait for as long as the
  // service manager leaves its queue full; without one, no send waits.
  int flags = MSG_DONTWAIT;
  if (setsockopt(notifier->fd, SOL_SOCKET, SO_SNDTIMEO, &flush_send_wait, sizeof flush_send_wait) == 0) flags = 0;
  int error = 0;
  for (int attempt = 0; attempt < flush_sends; ++attempt) {
    // Not repeated on EINTR: every send counts, or the wait would have no
    // bound.
    if (send_unsent(notifier, flags) >= 0) return;
    error = errno;
    if (!queue_full(error) && error != EINTR) break;
  }
  log_failure(notifier, error);
  forget_unsent(notifier);
}
