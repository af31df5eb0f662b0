// SPDX-License-Identifier: MIT
#include "supervisor/descendants.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "eventloop/event_loop.h"
#include "eventloop/handle_internal.h"
#include "process/process_machine.h"
#include "supervisor/child_lists_internal.h"
#include "supervisor/system_log.h"

using namespace brisklet_internal;

namespace {

constexpr uint32_t watch_request = IO_REQ_READ | IO_REQ_PARTIAL;

DescendantWatch* watch_of(const IoHandle* handle) { return static_cast<DescendantWatch*>(handle->context); }

void reap_unless_spared(pid_t child, void* context) {
  if (child == *static_cast<pid_t*>(context)) return;
  int status;
  waitpid(child, &status, WNOHANG | __WALL);
}

}  // namespace

// The job server belongs to the process machine: it must still find the end
// waitable, and it reaps the job server only once the group it led has been
// killed. Once the machine has reaped it, its pid is no longer ours.
pid_t spared_pid(const ProcessMachine* job) {
  if (job == nullptr || (job->state & PM_UNREAPED) == 0) return 0;
  return job->pid;
}

// Children are reaped in the kernel's order, peeking first so that the job
// server's end stays where the process machine looks for it. A peek that
// finds the job server cannot see past it: once the machine has killed it,
// the machine reaps it here; before, when the machine watches the job
// server's pidfd it reports the end in this same pass, and the stop that
// follows reaps everything else; otherwise the job server may stay unreaped
// for as long as a helper holds its pipes, and the list of children finds
// the others behind it.
size_t reap_ended_descendants(ProcessMachine* job) {
  size_t reaped = 0;
  int status;
  if (spared_pid(job) == 0) {
    while (waitpid(-1, &status, WNOHANG | __WALL) > 0) ++reaped;
    return reaped;
  }
  for (;;) {
    pid_t spared = spared_pid(job);
    siginfo_t ended = {};
    if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) return reaped;
    if (ended.si_pid == 0) return reaped;
    if (ended.si_pid != spared) {
      if (waitpid(ended.si_pid, &status, WNOHANG | __WALL) > 0) ++reaped;
      continue;
    }
    // Killed by the stop: the machine takes it now.
    if (process_machine_reap(job)) continue;
    if ((job->state & PM_EXIT_REGISTERED) == 0) for_each_own_child(reap_unless_spared, &spared);
    return reaped;
  }
}

namespace {

void watch_failed(IoHandle* handle, int error) {
  daemon_log(LOG_CRIT, "Cannot watch descendants, error %u", static_cast<unsigned>(error));
  stop_watching_descendants(watch_of(handle));
}

void descendants_ended(IoHandle* handle) {
  DescendantWatch* watch = watch_of(handle);
  reap_ended_descendants(watch->job);
  if (watch->on_child_ended != nullptr) watch->on_child_ended(handle->loop);
  // The job server it waited for was reaped, and the run ends.
  if (!watch->registered) return;
  handle->request = watch_request;
  handle->buffer = watch->signal_record;
  handle->end = sizeof watch->signal_record;
  int error = 0;
  if (io_handle_request(handle, &error)) return;
  watch_failed(handle, error);
}

void set_up_watch(DescendantWatch* watch, int fd) {
  watch->handle = io_handle_make(watch_failed, descendants_ended, watch, fd, IO_POLLABLE, watch->signal_record,
                                 sizeof watch->signal_record, IoTime{0, 0}, watch_request);
  watch->watching = true;
}

}  // namespace

void adopt_descendants(DescendantWatch* watch, sigset_t* job_server_mask) {
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    log_system_error(errno, "Cannot adopt descendants");
  }
  // Blocked, SIGCHLD stays pending for the descriptor to read; unblocked with
  // its default action, it would be thrown away as it arrives.
  if (sigprocmask(SIG_BLOCK, &child_signal, job_server_mask) != 0) {
    int error = errno;
    sigprocmask(SIG_BLOCK, nullptr, job_server_mask);
    log_system_error(error, "Cannot watch descendants");
    return;
  }
  int fd = signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd == -1) {
    log_system_error(errno, "Cannot watch descendants");
    return;
  }
  set_up_watch(watch, fd);
}

IoHandle* descendant_watch(DescendantWatch* watch, ProcessMachine* job, void (*on_child_ended)(EventLoop*)) {
  watch->job = job;
  watch->on_child_ended = on_child_ended;
  if (!watch->watching) return nullptr;
  watch->registered = true;
  return &watch->handle;
}

void stop_watching_descendants(DescendantWatch* watch) {
  if (!watch->registered) return;
  io_handle_remove(&watch->handle);
  watch->registered = false;
  watch->watching = false;
}
