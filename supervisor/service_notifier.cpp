// SPDX-License-Identifier: MIT
#include "supervisor/service_notifier.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "system/syscall_internal.h"
#include "supervisor/system_log.h"
#include "supervisor/timer_handle.h"

using namespace brisklet_internal;

namespace {

constexpr char watchdog_message[] = "WATCHDOG=1";

void send_watchdog(IoHandle* handle, int) {
  ServiceNotifier* notifier = static_cast<ServiceNotifier*>(handle->context);
  service_notify(notifier, watchdog_message, sizeof watchdog_message - 1);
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
  if (!notify_address_parse(getenv("NOTIFY_SOCKET"), &notifier->address)) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    log_system_error(errno, "Cannot notify the service manager");
    notifier->failure_logged = true;
    return;
  }
  notifier->fd = fd;
  notifier->active = true;
  IoTime interval;
  if (watchdog_interval_parse(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid(), &interval))
    set_up_watchdog(notifier, interval);
}

void service_notify(ServiceNotifier* notifier, const char* message, size_t length) {
  if (!notifier->active) return;
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&notifier->address.address);
  ssize_t sent = sys_retry([&] {
    return sendto(notifier->fd, message, length, MSG_DONTWAIT | MSG_NOSIGNAL, address, notifier->address.length);
  });
  if (sent >= 0 || notifier->failure_logged) return;
  log_system_error(errno, "Cannot notify the service manager");
  notifier->failure_logged = true;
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
