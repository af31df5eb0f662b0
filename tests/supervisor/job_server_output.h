// SPDX-License-Identifier: MIT
#pragma once

// How the scripted job servers of the tests write: whole, or not at all once
// the supervisor has stopped reading.

#include <errno.h>
#include <string.h>
#include <unistd.h>

inline void write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      _exit(70);  // the reader is gone: nothing left to do
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
}

// A line on the error output, which the supervisor logs.
inline void say(const char* text) { write_all(2, text, strlen(text)); }
