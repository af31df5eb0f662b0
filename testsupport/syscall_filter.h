// SPDX-License-Identifier: MIT
#pragma once

// Seccomp programs under which one or two system calls fail with a chosen
// error and every other call passes: the paths that an old kernel (no
// pidfd_open) or an exhausted limit (no epoll instance, no process left to
// make) would take, tried on a machine that has neither. Written for x86-64
// only; elsewhere the functions are missing and callers skip.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/syscall.h>

#if defined(__x86_64__)
struct SyscallFilter {
  sock_filter code[8];
  sock_fprog program;
};

// `second` is -1 when only `first` is to fail.
inline sock_fprog* syscall_filter_init(SyscallFilter* filter, long first, long second, int error) {
  const unsigned first_number = static_cast<unsigned>(first);
  const unsigned second_number = static_cast<unsigned>(second < 0 ? first : second);
  const sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, first_number, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, second_number, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
  };
  static_assert(sizeof code == sizeof filter->code);
  for (size_t i = 0; i < sizeof code / sizeof code[0]; ++i) filter->code[i] = code[i];
  filter->program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), filter->code};
  return &filter->program;
}

// pidfd_open fails with ENOSYS, as on kernels before 5.3.
inline sock_fprog* pidfd_open_fails_program() {
  static SyscallFilter filter;
  return syscall_filter_init(&filter, __NR_pidfd_open, -1, ENOSYS);
}
#endif
