// SPDX-License-Identifier: MIT
// Runs a program as on a kernel without pidfds: a seccomp filter makes
// pidfd_open fail with ENOSYS, in this process and everything it starts.
// Usage: without_pidfd PROGRAM [ARGUMENT...]
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "testsupport/syscall_filter.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: without_pidfd PROGRAM [ARGUMENT...]\n");
    return 2;
  }
#if defined(__x86_64__)
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, pidfd_open_fails_program()) != 0) {
    fprintf(stderr, "without_pidfd: seccomp: %s\n", strerror(errno));
    return 1;
  }
#else
  fprintf(stderr, "without_pidfd: the filter is written for x86-64 only\n");
  return 77;
#endif
  execv(argv[1], argv + 1);
  fprintf(stderr, "without_pidfd: %s: %s\n", argv[1], strerror(errno));
  return 1;
}
