// SPDX-License-Identifier: MIT
#include "supervisor/child_lists_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "system/descriptor_internal.h"

using namespace brisklet_internal;

namespace {

constexpr char NAMESPACE_PID_LINE[] = "\nNSpid:";
constexpr size_t NAMESPACE_PID_LINE_LENGTH = sizeof NAMESPACE_PID_LINE - 1;

// A number that large is no process number: the line does not read.
constexpr long long NUMBER_TOO_LARGE = 1LL << 40;

void take_value_character(NamespacePidScan* scan, char c) {
  if (c >= '0' && c <= '9') {
    if (!scan->in_number) {
      scan->in_number = true;
      scan->last = 0;
      ++scan->numbers;
    }
    scan->last = scan->last * 10 + (c - '0');
    if (scan->last >= NUMBER_TOO_LARGE) scan->malformed = true;
    return;
  }
  scan->in_number = false;
  if (c == '\n') {
    scan->in_line = false;
    scan->ended = true;
  } else if (c != '\t' && c != ' ') {
    scan->malformed = true;
  }
}

// Whether /proc is of our own PID namespace, as the kernel says in
// /proc/self/status. Without the line (a kernel before 4.1) there is no
// telling an ancestor's /proc from our own, and the lists are not read: a
// wrong "yes" would have outer numbers signalled in here.
bool proc_is_own(int* error) {
  int fd = sys_retry([&] { return open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
  if (fd == -1) {
    *error = errno;
    return false;
  }
  NamespacePidScan scan;
  namespace_pid_scan_start(&scan);
  char piece[1024];
  ssize_t count;
  while (!scan.ended && (count = sys_retry([&] { return read(fd, piece, sizeof piece); })) > 0)
    namespace_pid_scan_feed(&scan, piece, static_cast<size_t>(count));
  close_retrying(fd);
  switch (namespace_pid_verdict(&scan, getpid())) {
    case NAMESPACE_OWN:
      return true;
    case NAMESPACE_OTHER:
      *error = ESRCH;
      return false;
    case NAMESPACE_UNKNOWN:
      break;
  }
  *error = ENOENT;
  return false;
}

// The list of this process's children. Single-threaded: the children of the
// process are those of its one task.
void own_children_path(char* path, size_t size) {
  snprintf(path, size, "/proc/self/task/%d/children", static_cast<int>(getpid()));
}

}  // namespace

void namespace_pid_scan_start(NamespacePidScan* scan) {
  *scan = {};
  // The text begins at the beginning of a line.
  scan->matched = 1;
}

void namespace_pid_scan_feed(NamespacePidScan* scan, const char* piece, size_t length) {
  for (size_t i = 0; i < length && !scan->ended; ++i) {
    char c = piece[i];
    if (scan->in_line) {
      take_value_character(scan, c);
    } else if (c == NAMESPACE_PID_LINE[scan->matched]) {
      if (++scan->matched == NAMESPACE_PID_LINE_LENGTH) scan->in_line = true;
    } else {
      scan->matched = c == '\n' ? 1 : 0;
    }
  }
}

NamespacePidVerdict namespace_pid_verdict(const NamespacePidScan* scan, pid_t pid) {
  // A text that ends inside the line has given the whole of it.
  if (!scan->ended && !scan->in_line) return NAMESPACE_UNKNOWN;
  if (scan->malformed || scan->numbers != 1 || scan->last != pid) return NAMESPACE_OTHER;
  return NAMESPACE_OWN;
}

bool own_children_listable(int* error) {
  if (!proc_is_own(error)) return false;
  char path[64];
  own_children_path(path, sizeof path);
  int fd = sys_retry([&] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) {
    *error = errno;
    return false;
  }
  close_retrying(fd);
  return true;
}

bool for_each_own_child(ChildVisitor visit, void* context) {
  char path[64];
  own_children_path(path, sizeof path);
  return for_each_listed_child(AT_FDCWD, path, visit, context);
}

bool for_each_listed_child(int directory, const char* name, ChildVisitor visit, void* context) {
  int fd = sys_retry([&] { return openat(directory, name, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) return false;
  char chunk[4096];
  pid_t number = 0;
  bool in_number = false;
  for (;;) {
    ssize_t count = sys_retry([&] { return read(fd, chunk, sizeof chunk); });
    if (count <= 0) break;
    for (ssize_t i = 0; i < count; ++i) {
      char c = chunk[i];
      if (c >= '0' && c <= '9') {
        number = number * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        visit(number, context);
        number = 0;
        in_number = false;
      }
    }
  }
  if (in_number) visit(number, context);
  close_retrying(fd);
  return true;
}
