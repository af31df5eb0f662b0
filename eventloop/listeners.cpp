// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/socket.h>

#include "eventloop/event_loop.h"
#include "eventloop/loop_queues_internal.h"
#include "eventloop/poller_internal.h"
#include "system/syscall_internal.h"

using namespace brisklet_internal;

constexpr socklen_t ADDRESS_CAPACITY = sizeof(Listener::address);
constexpr int RESOURCE_RETRIES = 1000;

static_assert(ADDRESS_CAPACITY == 110);

namespace {

// Behind the listeners pending already, so that a listener that keeps becoming
// pending (or one registered from on_accept) cannot take their turns.
void append_pending(EventLoop* loop, Listener* listener) {
  Listener** link = &loop->pending_listeners;
  while (*link != nullptr) {
    if (*link == listener) return;
    link = &(*link)->next;
  }
  listener->next = nullptr;
  *link = listener;
}

void unlink_pending(EventLoop* loop, Listener* listener) {
  Listener** link = &loop->pending_listeners;
  while (*link != nullptr && *link != listener) link = &(*link)->next;
  if (*link != nullptr) *link = listener->next;
}

void report_failure(EventLoop* loop, Listener* listener, int error) {
  loop->completion_count += 1;
  if (listener->on_failure != nullptr) listener->on_failure(listener, error);
}

// Accepts on the head listener while it stays the head. The edge-triggered
// registration reports new connections once, so the socket is drained until
// it would block; anything else that happens stops the turn. A turn that the
// budget cut short goes on behind the other pending listeners, so that one
// that never runs dry cannot keep them waiting.
void accept_at_head(EventLoop* loop, Listener* listener) {
  int resource_retries = 0;
  while (loop->pending_listeners == listener) {
    if (completion_budget_spent(loop)) {
      loop->pending_listeners = listener->next;
      append_pending(loop, listener);
      return;
    }
    listener->address_length = ADDRESS_CAPACITY;
    listener->accepted_fd = sys_retry([&] {
      return accept4(listener->fd, reinterpret_cast<sockaddr*>(listener->address), &listener->address_length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    });
    if (listener->accepted_fd != -1) {
      loop->completion_count += 1;
      if (listener->on_accept != nullptr) listener->on_accept(listener);
      continue;
    }
    int error = errno;
    if (error == ECONNABORTED) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      loop->pending_listeners = listener->next;
      return;
    }
    if ((error == ENOMEM || error == ENOBUFS) && resource_retries < RESOURCE_RETRIES) {
      resource_retries += 1;
      continue;
    }
    report_failure(loop, listener, error);
    return;
  }
}

}  // namespace

bool event_loop_add_listener(EventLoop* loop, Listener* listener, int* error) {
  listener->loop = loop;
  if (!poller_add(loop, listener->fd, reinterpret_cast<uintptr_t>(listener) + 1, false, error)) return false;
  loop->active_count += 1;
  // Connections may be waiting already, and an edge-triggered registration
  // promises no event for them: accept in the next listener phase regardless.
  append_pending(loop, listener);
  return true;
}

void listener_remove(Listener* listener) {
  EventLoop* loop = listener->loop;
  unlink_pending(loop, listener);
  // A duplicate of the socket (or a child between fork and exec) keeps the
  // open file alive after our close, and with it the registration whose data
  // word points at this record: take the registration away first.
  poller_remove(loop, listener->fd);
  close_retrying(listener->fd);
  loop->active_count -= 1;
}

void brisklet_internal::listeners_mark_pending(EventLoop* loop, Listener* listener) { append_pending(loop, listener); }

void brisklet_internal::listeners_accept_pending(EventLoop* loop) {
  while (loop->pending_listeners != nullptr && !completion_budget_spent(loop)) {
    accept_at_head(loop, loop->pending_listeners);
  }
}
