// SPDX-License-Identifier: MIT
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

class Robustness : public SupervisorCase {};

// When the event loop cannot run, the job server that was already started
// is killed and reaped before the supervisor exits: otherwise the next
// supervisor would start a second one beside it.
TEST_F(Robustness, FailedRunLeavesNoJobServer) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  run.fail_epoll_create = true;
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Starting job service", "Cannot wait for job service, error 24"}));
}

// A restart whose start fails ends the run with status 1: an init system
// that restarts on failure must see it. The job server lowers the
// supervisor's descriptor limit so that the next pipes cannot be made.
TEST_F(Robustness, FailedRestartGivesStatus1) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "starve-parent-of-pipes\nexit 3";
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"Starting job service", "Job server terminated, error 3", "Stopping job service",
                                      "Cannot start job service, error pipe wait failed(24)"}));
}

// A stop signal that arrives during start-up, right after the handlers are
// installed, is not lost, and it ends start-up there: no job server is
// started (nor the work area emptied) only to be stopped again.
TEST_F(Robustness, StopSignalDuringStartUpIsHonoured) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  run.traced = true;
  LAUNCH(run);
  bool held = trace_until([](const SyscallStop& stop) {
    return !stop.entry && stop.number == SYS_rt_sigaction && stop.arguments[0] == SIGINT && stop.arguments[1] != 0;
  });
  ASSERT_TRUE(held) << "the supervisor never installed its SIGINT handler";
  make_file("work/kept", "");
  send(SIGTERM);
  detach();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts(), std::vector<std::string>{});
  EXPECT_FALSE(exists(path("fixture.starts"))) << "a job server was started";
  EXPECT_TRUE(exists(path("work/kept"))) << "the work area was emptied";
}

struct BlockCase {
  const char* name;
  const char* script;  // writes to one of the two streams only
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

const BlockCase block_cases[] = {
    {"StandardOutput", "flood-output"},
    {"ErrorOutput", "flood-errors"},
};

class ReadSize : public SupervisorCase, public ::testing::WithParamInterface<BlockCase> {};

std::string descriptor_target(pid_t pid, uint64_t fd) {
  char target[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// Both streams are drained in 64 KiB reads, so that a job server that writes
// a lot is woken seldom. The first read that brings data from a pipe is from
// the one stream the job server writes to; files read at start-up are not
// pipes.
TEST_P(ReadSize, StreamsAreReadIn64KiBBlocks) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = GetParam().script;
  run.traced = true;
  LAUNCH(run);
  SyscallStop first = {};
  bool seen = trace_until([&](const SyscallStop& stop) {
    if (stop.entry || stop.number != SYS_read || stop.result <= 0) return false;
    if (descriptor_target(supervisor, stop.arguments[0]).rfind("pipe:", 0) != 0) return false;
    first = stop;
    return true;
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(first.arguments[2], 65536u);
  EXPECT_GT(first.result, 4096);
  detach();
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadSize, ::testing::ValuesIn(block_cases),
                         [](const auto& info) { return std::string(info.param.name); });

enum Interruption { STOP_AND_CONTINUE, TRACER_ATTACHES };

struct InterruptionCase {
  const char* name;
  Interruption how;
};

void PrintTo(const InterruptionCase& c, std::ostream* os) { *os << c.name; }

const InterruptionCase interruption_cases[] = {
    {"StopAndContinue", STOP_AND_CONTINUE},
    {"TracerAttachesAndDetaches", TRACER_ATTACHES},
};

class Interrupted : public SupervisorCase, public ::testing::WithParamInterface<InterruptionCase> {
 protected:
  // Looks at /proc until the supervisor sleeps in its event loop's wait, or
  // has ended; nothing announces that moment, so it is looked for.
  bool waits_in_event_loop() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::child_wait_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      char state = process_state(supervisor);
      if (state == 'Z' || state == '?') return false;
      std::istringstream call(proc_text(supervisor, "syscall"));
      long number = -1;
      if (state == 'S' && call >> number && number == SYS_epoll_pwait) return true;
      timespec pause_time = {0, 1000000};
      nanosleep(&pause_time, nullptr);
    }
    return false;
  }

  void interrupt(Interruption how) {
    int status = 0;
    if (how == STOP_AND_CONTINUE) {
      send(SIGSTOP);
      ASSERT_EQ(waitpid(supervisor, &status, WUNTRACED), supervisor);
      ASSERT_TRUE(WIFSTOPPED(status));
      ASSERT_EQ(process_state(supervisor), 'T');
      send(SIGCONT);
      return;
    }
    ASSERT_EQ(ptrace(PTRACE_SEIZE, supervisor, nullptr, nullptr), 0);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, supervisor, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(supervisor, &status, __WALL), supervisor);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(status >> 16, PTRACE_EVENT_STOP);
    ASSERT_EQ(ptrace(PTRACE_DETACH, supervisor, nullptr, nullptr), 0);
  }
};

// Stopping and continuing the supervisor, or a debugger or tracer attaching
// to it, ends its wait with EINTR while no stop was asked for: the job server
// keeps running, its output is still logged, the supervisor waits again, and
// a stop signal still stops it.
TEST_P(Interrupted, WaitGoesOnWithoutAStopSignal) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\nawait-usr1\nsay fixture resumed\\n\npause";
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready", &ready));
  pid_t job = atoi(ready.c_str() + ready.find("pid=") + 4);
  ASSERT_TRUE(wait_for_message("fixture awaiting SIGUSR1"));
  ASSERT_TRUE(waits_in_event_loop());
  ASSERT_NO_FATAL_FAILURE(interrupt(GetParam().how));

  ASSERT_EQ(kill(job, SIGUSR1), 0) << "the job server is gone";
  size_t checked = 0;
  bool resumed = false;
  wait_until([&] {
    for (; checked < messages.size() && !resumed; ++checked) resumed = messages[checked].text == "fixture resumed";
    return resumed || supervisor_exited;
  });
  EXPECT_TRUE(resumed) << "the job server's output was not logged after the interruption";
  EXPECT_TRUE(waits_in_event_loop()) << "the supervisor did not go back to its wait";
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(), (std::vector<std::string>{"Starting job service", "Job server terminated"}));
  EXPECT_EQ(job_groups, (std::vector<pid_t>{job})) << "the job server was started again";
}

INSTANTIATE_TEST_SUITE_P(Cases, Interrupted, ::testing::ValuesIn(interruption_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FloodCase {
  const char* name;
  const char* script;
  int signal;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

const FloodCase flood_cases[] = {
    {"ErrorOutputSigterm", "flood-errors", SIGTERM},
    {"ErrorOutputSigint", "flood-errors", SIGINT},
    {"StandardOutputSigterm", "ready\nflood-output", SIGTERM},
};

class Flood : public SupervisorCase, public ::testing::WithParamInterface<FloodCase> {};

// A job server that writes as fast as it can, forever, cannot keep the
// supervisor from stopping, and its error lines reach the log in order and
// without loss.
TEST_P(Flood, CannotWedgeTheSupervisor) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = GetParam().script;
  LAUNCH(run);
  bool errors = std::string(GetParam().script) == "flood-errors";
  if (errors)
    ASSERT_TRUE(wait_for_message("flood 20000"));
  else
    ASSERT_TRUE(wait_until([&] { return exists(path("flooding")); }));
  size_t logged_before_signal = messages.size();
  send(GetParam().signal);
  EXPECT_EQ(finish(), 0);
  unsigned long expected = 1;
  bool stopped = false;
  for (const LogMessage& message : messages) {
    if (message.text.rfind("flood ", 0) == 0 && !stopped) {
      ASSERT_EQ(message.text, "flood " + std::to_string(expected)) << "a line was lost or reordered";
      ASSERT_EQ(message.priority, LOG_ERR);
      ++expected;
    } else if (message.text == "Job server terminated") {
      stopped = true;
    } else if (message.text.rfind("Partial error message: ", 0) == 0) {
      std::string next = "flood " + std::to_string(expected);
      EXPECT_EQ(next.rfind(message.text.substr(23), 0), 0u) << message.text;
    }
  }
  EXPECT_TRUE(stopped);
  if (errors) {
    EXPECT_GT(expected, 20000u);
    // The supervisor is only a few messages ahead of what the test has read:
    // its log socket holds only a few. The stop may then wait for as many
    // callbacks as the loop runs between two waits, but the lines they bring
    // must stay within what reads of 4 KiB would bring (a line takes at least
    // 8 bytes), however large the reads are.
    constexpr size_t lines_in_the_loop_budget_of_4KiB_reads = 1024 * 4096 / 8;
    EXPECT_LT(messages.size() - logged_before_signal, lines_in_the_loop_budget_of_4KiB_reads)
        << "the stop waited behind too much output";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Flood, ::testing::ValuesIn(flood_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
