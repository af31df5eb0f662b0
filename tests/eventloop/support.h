// SPDX-License-Identifier: MIT
#pragma once

// Real descriptors for the loop's tests. Descriptors handed to a handle or a
// listener belong to it from then on (the loop closes them on removal), so the
// holders below give them up with release_*().

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "eventloop/event_loop.h"

// A run hands its test's state over as the loop's user value.
template <typename State>
State* state_of(const EventLoop* loop) {
  return reinterpret_cast<State*>(loop->user_value);
}

inline uintptr_t user_value(void* state) { return reinterpret_cast<uintptr_t>(state); }

inline bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

inline void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_if_open(read_fd);
    close_if_open(write_fd);
  }
  int release_read() {
    int fd = read_fd;
    read_fd = -1;
    return fd;
  }
  int release_write() {
    int fd = write_fd;
    write_fd = -1;
    return fd;
  }
  void put(const char* text) const {
    ssize_t written = write(write_fd, text, strlen(text));
    (void)written;
  }
};

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) fds[0] = fds[1] = -1;
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  ~SocketPair() {
    close_if_open(fds[0]);
    close_if_open(fds[1]);
  }
  int release(int side) {
    int fd = fds[side];
    fds[side] = -1;
    return fd;
  }
};

inline IoHandle pipe_handle(int fd, uint32_t request, unsigned char* buffer, uint32_t end) {
  IoHandle handle{};
  handle.fd = fd;
  handle.flags = IO_POLLABLE;
  handle.offset = -1;
  handle.request = request;
  handle.buffer = buffer;
  handle.end = end;
  return handle;
}

inline IoHandle pure_timer(int64_t nanoseconds, uint32_t request) {
  IoHandle handle{};
  handle.fd = -1;
  handle.flags = IO_PURE_TIMER;
  handle.offset = -1;
  handle.timeout.seconds = static_cast<int32_t>(nanoseconds / 1'000'000'000);
  handle.timeout.nanoseconds = static_cast<int32_t>(nanoseconds % 1'000'000'000);
  handle.request = request;
  return handle;
}

inline int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

inline int64_t as_ns(IoTime time) { return int64_t{time.seconds} * 1'000'000'000 + time.nanoseconds; }

// Keeps `signal_number` blocked outside the loop's wait with a handler that
// counts deliveries, and gives the wait mask that lets it through.
struct BlockedSignal {
  static inline volatile sig_atomic_t deliveries = 0;
  int signal_number;
  sigset_t outside_wait;
  sigset_t wait_mask;
  struct sigaction previous_action;

  explicit BlockedSignal(int number) : signal_number(number) {
    deliveries = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { deliveries = deliveries + 1; };
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, &previous_action);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, signal_number);
    sigprocmask(SIG_BLOCK, &block, &outside_wait);
    wait_mask = outside_wait;
    sigdelset(&wait_mask, signal_number);
  }
  BlockedSignal(const BlockedSignal&) = delete;
  BlockedSignal& operator=(const BlockedSignal&) = delete;
  ~BlockedSignal() {
    // Anything still pending reaches the counting handler, not the default action.
    sigprocmask(SIG_SETMASK, &outside_wait, nullptr);
    sigaction(signal_number, &previous_action, nullptr);
  }
  void raise_pending() const { kill(getpid(), signal_number); }
};

// SIGPIPE ignored for the test's duration, so that a write to a pipe without
// reader reports EPIPE.
struct IgnoredSigpipe {
  struct sigaction previous_action;
  IgnoredSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, &previous_action);
  }
  IgnoredSigpipe(const IgnoredSigpipe&) = delete;
  IgnoredSigpipe& operator=(const IgnoredSigpipe&) = delete;
  ~IgnoredSigpipe() { sigaction(SIGPIPE, &previous_action, nullptr); }
};
