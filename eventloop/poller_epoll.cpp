// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/epoll.h>

#include "system/descriptor_internal.h"
#include "eventloop/poller_internal.h"

using namespace brisklet_internal;

// Keeps one epoll instance per loop in loop->epoll_fd, which poller_create must set before the
// other poller calls. Words registered through poller_add come back from poller_wait, with the
// kernel's event bits translated into PollerEvent flags.
constexpr int EPOLL_SIZE_HINT = 10;

bool brisklet_internal::epoll_create_cloexec(int size_hint, int* fd, int* error) {
  *fd = epoll_create(size_hint);
  if (*fd == -1) {
    *error = errno;
    return false;
  }
  if (!set_cloexec(*fd, error)) return false;
  *error = 0;
  return true;
}

bool brisklet_internal::poller_create(EventLoop* loop, int* error) {
  while (!epoll_create_cloexec(EPOLL_SIZE_HINT, &loop->epoll_fd, error)) {
    if (*error != EINTR) return false;
  }
  return true;
}

bool brisklet_internal::poller_add(EventLoop* loop, int fd, uintptr_t word, bool writable, int* error) {
  epoll_event event{};
  // EPOLLERR and EPOLLHUP are left out because epoll reports them unasked.
  event.events = EPOLLIN | EPOLLET;
  if (writable) event.events |= EPOLLOUT;
  // Returned untouched with each event; queue_event reads bit 0 as the listener tag, so 0x1001
  // means the Listener at 0x1000.
  event.data.u64 = word;
  if (sys_retry([&] { return epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &event); }) == -1) {
    *error = errno;
    return false;
  }
  return true;
}

void brisklet_internal::poller_remove(EventLoop* loop, int fd) {
  epoll_event unused{};
  // The result is dropped, so a descriptor without a registration passes quietly.
  epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, fd, &unused);
}

int brisklet_internal::poller_wait(EventLoop* loop, PollerEvent* events, int32_t milliseconds,
                                   const sigset_t* wait_mask) {
  epoll_event ready[POLLER_EVENTS_PER_WAIT];
  int count = epoll_pwait(loop->epoll_fd, ready, POLLER_EVENTS_PER_WAIT, milliseconds, wait_mask);
  // A count of -1 skips the loop, leaving errno from epoll_pwait for the caller to tell EINTR from
  // real failures.
  for (int i = 0; i < count; i += 1) {
    uint32_t reported = ready[i].events;
    events[i].word = ready[i].data.u64;
    events[i].readable = (reported & EPOLLIN) != 0;
    events[i].writable = (reported & EPOLLOUT) != 0;
    events[i].hangup = (reported & (EPOLLHUP | EPOLLRDHUP)) != 0;
    events[i].error = (reported & EPOLLERR) != 0;
  }
  return count;
}

void brisklet_internal::poller_close(EventLoop* loop) { close_retrying(loop->epoll_fd); }
