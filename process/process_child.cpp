// SPDX-License-Identifier: MIT
// What the child does between vfork and exec. It runs in the memory of a
// process that may hold locks in other threads' names and that resumes only
// when the child has exec'd or exited, so it calls only async-signal-safe
// functions and the allocation-free formatter, and writes nothing but its
// own stack.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "system/descriptor_internal.h"
#include "process/process_internal.h"
#include "text/format.h"

using namespace brisklet_internal;

namespace {

constexpr size_t report_capacity = 256;

bool duplicate_onto(int fd, int target, int* error) {
  if (!sys_failed(sys_retry([&] { return dup2(fd, target); }))) return true;
  *error = errno;
  return false;
}

// After the dup2s the pipes are reachable through 0, 1 and 2; the original
// numbers must not survive into the program, or it would hold a second copy
// of a pipe end (a stray write end keeps the parent's read from ever seeing
// the end of the stream). They are marked rather than closed so that a failed
// chdir or exec can still write its report to the error pipe's own number.
bool mark_close_on_exec(int fd, int* error) {
  if (fd <= 2) return true;
  if (!sys_failed(fcntl(fd, F_SETFD, FD_CLOEXEC))) return true;
  *error = errno;
  return false;
}

// The child must not outlive the process that watches it: a parent that
// dies (killed, or ended by a signal it never handles) would otherwise leave
// it running unwatched, and the parent's successor would start a second one
// beside it. The parent may have died before the request was made, in which
// case the signal never comes; the child was then re-parented and goes now.
void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != parent) _exit(PROCESS_START_FAILURE_EXIT_STATUS);
}

// A handler run here would act on the parent's memory (a stop flag set in
// the child would stop the parent). The exec resets handled signals to their
// default anyway, so resetting them first changes nothing the program sees;
// ignored signals stay ignored, as across any exec.
void reset_signal_handlers() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) != 0) continue;  // one the C library keeps for itself
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
  }
}

// Returns only on failure, with the error of the step that failed.
int set_up_and_exec(const ChildPipeEnds* ends, const ProcessStartInfo* info, const sigset_t* mask) {
  int error = 0;
  if (!duplicate_onto(ends->stdin_read, 0, &error)) return error;
  if (!duplicate_onto(ends->stdout_write, 1, &error)) return error;
  if (!duplicate_onto(ends->stderr_write, 2, &error)) return error;
  if (!mark_close_on_exec(ends->stdin_read, &error)) return error;
  if (!mark_close_on_exec(ends->stdout_write, &error)) return error;
  if (!mark_close_on_exec(ends->stderr_write, &error)) return error;
  if (sys_failed(setpgid(0, 0))) return errno;
  if (info->working_directory != nullptr && sys_failed(chdir(info->working_directory))) {
    return errno;
  }
  // Every signal is blocked until here (see process_start.cpp). The parent
  // may also block signals for its own sake (one it reads through a
  // descriptor, say); the program gets the mask its caller promised it.
  reset_signal_handlers();
  if (sys_failed(sigprocmask(SIG_SETMASK, mask, nullptr))) return errno;
  execve(info->executable, info->arguments, info->environment);
  return errno;
}

void write_start_failure_report(int fd, int32_t error) {
  char report[report_capacity];
  size_t length = format_into(report, report_capacity, PROCESS_START_FAILURE_PATTERN, format_int32, &error);
  if (length > report_capacity - 1) return;
  sys_retry([&] { return write(fd, report, length); });
}

}  // namespace

void brisklet_internal::run_child_side(const ChildPipeEnds* ends, const ProcessStartInfo* info, pid_t parent,
                                       const sigset_t* mask) {
  die_with_parent(parent);
  close_retrying(ends->stdin_write);
  close_retrying(ends->stdout_read);
  close_retrying(ends->stderr_read);
  int error = set_up_and_exec(ends, info, mask);
  write_start_failure_report(ends->stderr_write, error);
  close_retrying(ends->stdin_read);
  close_retrying(ends->stdout_write);
  close_retrying(ends->stderr_write);
  _exit(PROCESS_START_FAILURE_EXIT_STATUS);
}
