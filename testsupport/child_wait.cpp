// SPDX-License-Identifier: MIT
#include "testsupport/child_wait.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace testsupport {
namespace {

// Waits for child processes under a deadline, and lists or makes children for tests. wait_child
// arms a repeating SIGALRM, whose handler sets this flag, and calls waitpid until it has a result
// or an interrupted call finds the flag set; the other waits go through it. The flag, the handler
// and the timer belong to the whole process, so waits must not overlap between threads.
volatile sig_atomic_t deadline_passed = 0;

void on_deadline(int) { deadline_passed = 1; }

// SIGALRM interrupts the blocking waitpid (no SA_RESTART). The timer repeats
// every second after the deadline, so that an alarm that lands just before
// waitpid blocks is followed by another one.
struct DeadlineAlarm {
  struct sigaction previous_action {};
  itimerval previous_timer{};

  explicit DeadlineAlarm(int seconds) {
    deadline_passed = 0;
    struct sigaction action {};
    action.sa_handler = on_deadline;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_action);
    itimerval timer{};
    timer.it_value.tv_sec = seconds;
    timer.it_interval.tv_sec = 1;
    // Started only once the handler is in place, since SIGALRM by default ends the process.
    setitimer(ITIMER_REAL, &timer, &previous_timer);
  }

  ~DeadlineAlarm() {
    // The timer goes back first, so that the repeating alarm of this wait is off before the
    // earlier handler returns.
    setitimer(ITIMER_REAL, &previous_timer, nullptr);
    sigaction(SIGALRM, &previous_action, nullptr);
  }
};

}  // namespace

pid_t wait_child(pid_t pid, int* status, int options, int seconds) {
  DeadlineAlarm alarm(seconds);
  for (;;) {
    pid_t reaped = waitpid(pid, status, options | __WALL);
    if (reaped >= 0 || errno != EINTR) return reaped;
    // A signal other than the alarm also gives EINTR; the wait then simply goes on.
    if (deadline_passed) {
      errno = ETIMEDOUT;
      return 0;
    }
  }
}

int reap_or_kill(pid_t pid, bool* killed, int seconds) {
  int status = -1;
  *killed = false;
  pid_t reaped = wait_child(pid, &status, 0, seconds);
  if (reaped == pid) return status;
  if (reaped != 0) return -1;
  *killed = true;
  kill(pid, SIGKILL);
  if (wait_child(pid, &status, 0, seconds) != pid) return -1;
  return status;
}

std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  // Each children file lists the children of one thread only, so all threads are read.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    pid_t child;
    while (list >> child) children.push_back(child);
  }
  return children;
}

}  // namespace testsupport

pid_t testsupport::start_stopped_tracer(pid_t tracee) {
  pid_t tracer = fork();
  if (tracer == 0) {
    if (ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) != 0) _exit(1);
    // Stops only after the seizure succeeded, so the parent can take the stop as the sign of
    // success; a failed seizure shows as an exit.
    raise(SIGSTOP);
    _exit(0);
  }
  if (tracer < 0) return -1;
  int status = 0;
  if (wait_child(tracer, &status, WUNTRACED) == tracer && WIFSTOPPED(status)) return tracer;
  kill(tracer, SIGKILL);
  wait_child(tracer, &status);
  return -1;
}
