// SPDX-License-Identifier: MIT
// Stopping, terminating and signalling the child.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "machine_test_base.h"

using namespace brisklet_internal;

namespace process_test {
namespace {

using StopTest = MachineTest;

bool has_line(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

char process_state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool proc_entry_exists(pid_t pid) {
  struct stat status {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &status) == 0;
}

TEST_F(StopTest, StopKillsTheWholeGroupReapsTheChildAndReportsNothing) {
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    Harness harness;
    Script script;
    script.commands = {"spawn", "spawn", "out:ready\n", "pause"};
    std::vector<pid_t> group;
    uint32_t state_after_first_stop = 0;
    harness.on_data = [&](Harness& h, IoHandle*) {
      const std::string& out = h.current().out;
      if (!has_line(out, "ready") || grandchildren(out).size() < 2) return Action::proceed;
      group = grandchildren(out);
      process_machine_stop(&h.machine);
      state_after_first_stop = h.machine.state;
      process_machine_stop(&h.machine);
      EXPECT_EQ(h.machine.state, state_after_first_stop) << "a second stop does nothing";
      h.finish();
      return Action::done;
    };
    ASSERT_TRUE(harness.run(script, in_loop));
    const ChildRun& run = harness.runs[0];
    EXPECT_TRUE(run.outcomes.empty()) << "a stop reports nothing";
    EXPECT_EQ(state_after_first_stop & (PM_RUNNING | PM_REGISTRATION_BITS), 0u);
    // The child was reaped by the stop itself.
    EXPECT_EQ(waitpid(run.pid, nullptr, WNOHANG | __WALL), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(proc_entry_exists(run.pid));
    // The grandchildren died by the group's SIGKILL; orphaned to the test
    // process, they can be reaped here and show how they ended.
    ASSERT_EQ(group.size(), 2u);
    for (pid_t pid : group) {
      int status = reap_now(pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << pid;
      EXPECT_FALSE(proc_entry_exists(pid));
    }
  }
}

// The stop kills a child whose end a stopped tracer holds back, and returns
// without waiting for it: the child stays pinned, unreaped, and is reaped
// by process_machine_reap once the tracer lets go.
TEST_F(StopTest, StopDoesNotWaitForAChildThatCannotBeReapedYet) {
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    Harness harness;
    Script script;
    script.commands = {"out:ready\n", "pause"};
    pid_t tracer = -1;
    uint32_t state_after_stop = 0;
    bool reaped_while_held = true;
    harness.on_data = [&](Harness& h, IoHandle*) {
      if (!has_line(h.current().out, "ready")) return Action::proceed;
      tracer = testsupport::start_stopped_tracer(h.machine.pid);
      process_machine_stop(&h.machine);
      state_after_stop = h.machine.state;
      reaped_while_held = process_machine_reap(&h.machine);
      h.finish();
      return Action::done;
    };
    ASSERT_TRUE(harness.run(script, in_loop));
    ASSERT_GT(tracer, 0) << "cannot trace the child";
    EXPECT_EQ(state_after_stop & (PM_RUNNING | PM_UNREAPED | PM_REGISTRATION_BITS), PM_UNREAPED);
    EXPECT_FALSE(reaped_while_held);
    EXPECT_EQ(process_state_of(harness.runs[0].pid), 'Z') << "the held child was not killed";
    kill(tracer, SIGKILL);
    reap_now(tracer);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::child_wait_seconds);
    while (!process_machine_reap(&harness.machine) && std::chrono::steady_clock::now() < deadline) sched_yield();
    EXPECT_EQ(harness.machine.state & PM_UNREAPED, 0u) << "not reaped once the tracer let go";
    EXPECT_FALSE(proc_entry_exists(harness.runs[0].pid));
  }
}

// A stop or terminate that misses the child blocks in its reap for good. The
// watchdog kills the child by its pid from a SIGALRM handler instead, so that
// the reap returns (waitpid is restarted after the handler) and the case
// fails rather than hangs. Its time only bounds a hang, far above any kill.
volatile sig_atomic_t watchdog_target = 0;
volatile sig_atomic_t watchdog_fired = 0;

void watchdog_expired(int) {
  kill(static_cast<pid_t>(watchdog_target), SIGKILL);
  watchdog_fired = 1;
}

struct Watchdog {
  struct sigaction previous {};
};

void arm_watchdog(Watchdog* watchdog, pid_t target) {
  watchdog_target = target;
  watchdog_fired = 0;
  struct sigaction action {};
  action.sa_handler = watchdog_expired;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &watchdog->previous), 0);
  alarm(30);
}

void disarm_watchdog(Watchdog* watchdog) {
  alarm(0);
  sigaction(SIGALRM, &watchdog->previous, nullptr);
}

struct LeftGroupCase {
  const char* name;
  std::vector<std::string> commands;
  size_t grandchildren;  // left behind in the child's old group
  bool terminate;        // else stop
};

TEST_F(StopTest, StopAndTerminateKillAChildThatLeftItsGroup) {
  const std::vector<std::string> alone = {"leavegroup", "out:ready\n", "pause"};
  const std::vector<std::string> with_grandchild = {"spawn", "leavegroup", "out:ready\n", "pause"};
  const LeftGroupCase cases[] = {
      {"stop, old group empty", alone, 0, false},
      {"stop, a grandchild in the old group", with_grandchild, 1, false},
      {"terminate, old group empty", alone, 0, true},
      {"terminate, a grandchild in the old group", with_grandchild, 1, true},
  };
  for (const LeftGroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    Script script;
    script.commands = c.commands;
    std::vector<pid_t> group;
    bool acted = false;
    bool terminated = false;
    bool watchdog_was_needed = false;
    harness.on_data = [&](Harness& h, IoHandle*) {
      const std::string& out = h.current().out;
      if (!has_line(out, "ready") || grandchildren(out).size() < c.grandchildren) return Action::proceed;
      group = grandchildren(out);
      pid_t child = h.current().pid;
      EXPECT_EQ(getpgid(child), getpgrp()) << "the child did not leave its group";
      acted = true;
      Watchdog watchdog;
      arm_watchdog(&watchdog, child);
      if (c.terminate) {
        Failure failure{};
        terminated = process_machine_terminate(&h.machine, &failure);
        EXPECT_EQ(failure.system_error, 0);
      }
      process_machine_stop(&h.machine);
      disarm_watchdog(&watchdog);
      watchdog_was_needed = watchdog_fired != 0;
      h.finish();
      return Action::done;
    };
    ASSERT_TRUE(harness.run(script, true));
    ASSERT_TRUE(acted);
    EXPECT_FALSE(watchdog_was_needed) << "the kill missed the child and the reap waited on it";
    const ChildRun& run = harness.runs[0];
    EXPECT_EQ(harness.machine.state & PM_RUNNING, 0u);
    EXPECT_EQ(waitpid(run.pid, nullptr, WNOHANG | __WALL), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(proc_entry_exists(run.pid));
    if (c.terminate) {
      EXPECT_TRUE(terminated);
      ASSERT_EQ(run.outcomes.size(), 1u);
      EXPECT_EQ(static_cast<int>(run.outcomes[0].kind), static_cast<int>(OutcomeKind::signal));
      EXPECT_EQ(run.outcomes[0].value, SIGKILL);
    } else {
      EXPECT_TRUE(run.outcomes.empty()) << "a stop reports nothing";
    }
    // The group kill still reaches what stayed in the old group.
    ASSERT_EQ(group.size(), c.grandchildren);
    for (pid_t pid : group) {
      int status = reap_now(pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << pid;
    }
  }
}

// The report of a child that could not exec arrives together with the end of
// the error pipe, after standard output has ended: the outcome is due at once.
// A user that stops the machine in that data callback instead of continuing
// must not hear from the machine again.
TEST_F(StopTest, StopInTheDataCallbackOfAReportDropsTheOutcome) {
  Harness harness;
  Script script;
  script.executable = "/nonexistent/brisklet-fixture";
  harness.hand_over_stderr = false;
  IoHandle* stderr_handle = &harness.machine.stderr_handle;
  const uint32_t ended = PM_STDOUT_ENDED | PM_STDERR_ENDED;
  int stage = 0;
  bool stopped_with_report_due = false;
  // Register the error pipe only once standard output has ended and the
  // child is gone, and ask for its first read only once the loop has seen
  // the hang-up, so that the read brings the report and the end together.
  harness.on_tick = [&](Harness& h) {
    if (stage == 0) {
      if ((h.machine.state & PM_STDOUT_ENDED) == 0 || process_state(h.current().pid) != 'Z') return false;
      stderr_handle->request = 0;
      int error = 0;
      EXPECT_TRUE(event_loop_add(h.machine.stdout_handle.loop, stderr_handle, &error)) << error;
      h.machine.state |= PM_STDERR_REGISTERED;
      stage = 1;
      return false;
    }
    if ((stderr_handle->flags & IO_HANGUP) == 0) return false;
    stderr_handle->request = IO_REQ_READ | IO_REQ_PARTIAL | IO_REQ_DEFER;
    int error = 0;
    EXPECT_TRUE(io_handle_request(stderr_handle, &error)) << error;
    return true;
  };
  harness.on_data = [&](Harness& h, IoHandle* handle) {
    if (handle != stderr_handle) return Action::proceed;
    EXPECT_EQ(h.machine.state & (PM_REPORT_PENDING | ended), PM_REPORT_PENDING | ended);
    stopped_with_report_due = true;
    process_machine_stop(&h.machine);
    h.finish();
    return Action::done;
  };
  ASSERT_TRUE(harness.run(script, false));
  EXPECT_TRUE(stopped_with_report_due);
  EXPECT_TRUE(harness.runs[0].outcomes.empty());
  EXPECT_EQ(harness.machine.state & (PM_RUNNING | PM_REGISTRATION_BITS), 0u);
}

TEST_F(StopTest, TerminateReportsTheKillAndLeavesTheHandlesRegistered) {
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    Harness harness;
    Script script;
    script.commands = {"out:ready\n", "pause"};
    bool terminated = false;
    harness.on_end = [](Harness& h) {
      EXPECT_NE(h.machine.state & PM_STDOUT_REGISTERED, 0u) << "the handles stay registered";
    };
    harness.on_data = [&](Harness& h, IoHandle*) {
      if (!terminated && has_line(h.current().out, "ready")) {
        terminated = true;
        Failure failure{};
        EXPECT_TRUE(process_machine_terminate(&h.machine, &failure));
        EXPECT_EQ(h.current().outcomes.size(), 1u) << "the outcome comes before terminate returns";
        return Action::proceed;
      }
      uint32_t ended = PM_STDOUT_ENDED | PM_STDERR_ENDED;
      if ((h.machine.state & ended) != ended) return Action::proceed;
      // The pipes have ended since; exit detection must not report again.
      Failure failure{};
      EXPECT_FALSE(process_machine_terminate(&h.machine, &failure));
      EXPECT_EQ(failure.kind, FAILURE_ALREADY_TERMINATED);
      EXPECT_EQ(failure.system_error, 0);
      Failure continued{};
      EXPECT_TRUE(process_machine_continue_deferred(&h.machine, &continued));
      EXPECT_EQ(h.machine.state & PM_POLL_REGISTERED, 0u);
      process_machine_stop(&h.machine);
      h.finish();
      return Action::done;
    };
    ASSERT_TRUE(harness.run(script, in_loop));
    const ChildRun& run = harness.runs[0];
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(static_cast<int>(run.outcomes[0].kind), static_cast<int>(OutcomeKind::signal));
    EXPECT_EQ(run.outcomes[0].value, SIGKILL);
  }
}

struct SignalCase {
  uint32_t code;
  int signal_number;
};

TEST_F(StopTest, SignalReachesTheChildAloneNotItsGroup) {
  const SignalCase cases[] = {{PROCESS_SIGNAL_HANGUP, SIGHUP},
                              {PROCESS_SIGNAL_INTERRUPT, SIGINT},
                              {PROCESS_SIGNAL_ABORT, SIGABRT},
                              {PROCESS_SIGNAL_KILL, SIGKILL},
                              {PROCESS_SIGNAL_TERMINATE, SIGTERM}};
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.code);
    Harness harness;
    Script script;
    // The grandchild lets go of the pipes, so the child's death ends them.
    script.commands = {"spawnquiet", "out:ready\n", "pause"};
    bool signalled = false;
    pid_t grandchild = -1;
    harness.on_data = [&](Harness& h, IoHandle*) {
      const std::string& out = h.current().out;
      if (signalled || !has_line(out, "ready") || grandchildren(out).empty()) return Action::proceed;
      signalled = true;
      grandchild = grandchildren(out)[0];
      Failure failure{FAILURE_JOB_CREATION, -1};
      EXPECT_TRUE(process_machine_signal(&h.machine, c.code, &failure));
      EXPECT_EQ(failure.system_error, 0);
      return Action::proceed;
    };
    harness.on_end = [&](Harness& h) {
      char state = process_state(grandchild);
      EXPECT_TRUE(state != 0 && state != 'Z') << "the grandchild was not signalled";
      process_machine_stop(&h.machine);
      h.finish();
    };
    ASSERT_TRUE(harness.run(script, true));
    const ChildRun& run = harness.runs[0];
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(static_cast<int>(run.outcomes[0].kind), static_cast<int>(OutcomeKind::signal));
    EXPECT_EQ(run.outcomes[0].value, c.signal_number);
    ASSERT_GT(grandchild, 0);
    kill(grandchild, SIGKILL);
    reap_now(grandchild);
  }
}

TEST_F(StopTest, SignalRefusesUnknownCodesAndAChildThatIsGone) {
  const uint32_t bad_codes[] = {5, 6, 1000, 0xFFFFFFFFu};
  Harness harness;
  Script script;
  script.commands = {"out:ready\n", "pause"};
  harness.on_data = [&](Harness& h, IoHandle*) {
    if (!has_line(h.current().out, "ready")) return Action::proceed;
    for (uint32_t code : bad_codes) {
      Failure failure{};
      EXPECT_FALSE(process_machine_signal(&h.machine, code, &failure)) << code;
      EXPECT_EQ(failure.kind, FAILURE_CHILD_TERMINATION);
      EXPECT_EQ(failure.system_error, EINVAL);
    }
    char state = process_state(h.current().pid);
    EXPECT_TRUE(state != 0 && state != 'Z') << "a refused code sends nothing";
    process_machine_stop(&h.machine);
    // Reaped, the number may soon name another process: one of the test's
    // own children stands in for it here, and must not be hit.
    pid_t stand_in = fork();
    if (stand_in == 0) {
      pause();
      _exit(0);
    }
    EXPECT_GT(stand_in, 0);
    h.machine.pid = stand_in;
    Failure failure{};
    EXPECT_FALSE(process_machine_signal(&h.machine, PROCESS_SIGNAL_KILL, &failure));
    EXPECT_EQ(failure.kind, FAILURE_CHILD_TERMINATION);
    EXPECT_EQ(failure.system_error, ESRCH);
    kill(stand_in, SIGTERM);
    int status = reap_now(stand_in);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the stand-in was signalled";
    h.finish();
    return Action::done;
  };
  ASSERT_TRUE(harness.run(script, true));
  EXPECT_TRUE(harness.runs[0].outcomes.empty());
}

// Makes `number` the pid of the next process of this PID namespace, as the
// wrap-around of a busy host would sooner or later.
bool next_pid_is(pid_t number) {
  int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text = std::to_string(number - 1);
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// PID 1 of a throwaway PID namespace: runs a child to its end and, between
// the outcome and the stop, starts a group leader that takes the child's pid
// if that is free. The exit status says whether the stand-in survived.
[[noreturn]] void run_stand_in_case(bool in_loop) {
  Harness harness;
  Script script;
  script.commands = {"exit:3"};
  pid_t stand_in = -1;
  pid_t child = -1;
  harness.on_end = [&](Harness& h) {
    child = h.current().pid;
    if (!next_pid_is(child)) _exit(77);
    stand_in = fork();
    if (stand_in == 0) {
      setpgid(0, 0);
      pause();
      _exit(0);
    }
    // Set from both sides, so that it leads its group before the stop.
    setpgid(stand_in, stand_in);
    process_machine_stop(&h.machine);
    h.finish();
  };
  if (!harness.run(script, in_loop) || stand_in <= 0) _exit(2);
  // A kill takes effect a moment after it is sent: how the stand-in ended
  // tells whether the stop's SIGKILL reached it.
  kill(stand_in, SIGTERM);
  int status = 0;
  waitpid(stand_in, &status, __WALL);
  bool survived = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  bool reaped_by_stop = waitpid(child, nullptr, WNOHANG | __WALL) == -1 && errno == ECHILD;
  _exit(!reaped_by_stop ? 3 : survived ? 0 : 1);
}

// A child reaped when its end is seen frees its pid, and with it the id of
// the group it led, while the user is still busy with the outcome; the
// stop's group kill would then hit whatever process took the number. Run in
// a PID namespace of its own, where the test chooses the next number and a
// fault can kill nothing of the machine's.
TEST_F(StopTest, StopAfterTheOutcomeSparesAProcessThatTookTheChildsNumber) {
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
      if (unshare(CLONE_NEWPID) != 0) _exit(77);
      pid_t init = fork();
      if (init < 0) _exit(2);
      if (init == 0) run_stand_in_case(in_loop);
      int status = 0;
      if (waitpid(init, &status, 0) != init) _exit(2);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    int status = reap_now(outer);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no PID namespace of our own here";
    ASSERT_TRUE(WIFEXITED(status)) << "the case's PID 1 did not exit";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the stop did not reap the child";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the machine's run failed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the stop killed the process that took the child's pid";
  }
}

TEST_F(StopTest, ClosingStdinEndsTheChildsInputOnce) {
  Harness harness;
  Script script;
  script.commands = {"drain", "out:eof\n", "exit:0"};
  harness.after_start = [](Harness& h) {
    process_machine_close_stdin(&h.machine);
    EXPECT_EQ(h.machine.state & PM_STDIN_REGISTERED, 0u);
    uint32_t state = h.machine.state;
    process_machine_close_stdin(&h.machine);
    EXPECT_EQ(h.machine.state, state);
    return Action::proceed;
  };
  ASSERT_TRUE(harness.run(script, true));
  const ChildRun& run = harness.runs[0];
  EXPECT_EQ(run.out, "eof\n");
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(run.outcomes[0].value, 0);
}

}  // namespace
}  // namespace process_test
