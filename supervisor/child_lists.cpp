// SPDX-License-Identifier: MIT
#include "supervisor/child_lists_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "system/descriptor_internal.h"

using namespace brisklet_internal;

namespace {

// The list of this process's children. Single-threaded: the children of the
// process are those of its one task.
bool own_children_path(char* path, size_t size, int* error) {
  char self[32];
  ssize_t length = readlink("/proc/self", self, sizeof self - 1);
  if (length <= 0) {
    *error = length < 0 ? errno : ENOENT;
    return false;
  }
  self[length] = '\0';
  pid_t pid = getpid();
  if (atoi(self) != pid) {
    *error = ESRCH;
    return false;
  }
  snprintf(path, size, "/proc/self/task/%d/children", static_cast<int>(pid));
  return true;
}

}  // namespace

bool own_children_listable(int* error) {
  char path[64];
  if (!own_children_path(path, sizeof path, error)) return false;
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
  int error = 0;
  if (!own_children_path(path, sizeof path, &error)) return false;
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
