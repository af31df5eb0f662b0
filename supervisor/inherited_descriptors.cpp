// SPDX-License-Identifier: MIT
#include "supervisor/inherited_descriptors.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A walk of /proc/self/fd, where close_range cannot mark (before Linux 5.11).
void mark_listed_descriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return;
  int own = dirfd(listing);
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    int fd = atoi(entry->d_name);
    // The walk also lists the descriptor it reads through, which closedir closes anyway.
    if (fd <= 2 || fd == own) continue;
    int flags = fcntl(fd, F_GETFD);
    // F_SETFD replaces all descriptor flags, so the bit is added to those just read.
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(listing);
}

}  // namespace

void keep_inherited_descriptors_from_job_servers() {
  // The range runs from 3 to the highest possible number; the flag makes the call mark descriptors
  // instead of closing them.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  mark_listed_descriptors();
}
