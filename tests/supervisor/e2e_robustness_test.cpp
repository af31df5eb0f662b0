#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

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
  EXPECT_EQ(texts(), (std::vector<std::string>{"Starting job service", "Job server terminated, error 3",
                                               "Stopping job service",
                                               "Cannot start job service, error pipe wait failed(24)"}));
}

// A stop signal that arrives during start-up, right after the handlers are
// installed, is not lost: the supervisor still stops at its first wait.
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
  send(SIGTERM);
  detach();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(), (std::vector<std::string>{"Starting job service", "Job server terminated"}));
}

// Standard output is drained in 64 KiB reads.
TEST_F(Robustness, OutputIsReadIn64KiBBlocks) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "flood-output";
  run.traced = true;
  LAUNCH(run);
  bool seen = trace_until([](const SyscallStop& stop) {
    return stop.entry && stop.number == SYS_read && stop.arguments[2] == 65536;
  });
  EXPECT_TRUE(seen);
  detach();
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
}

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
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Flood, ::testing::ValuesIn(flood_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
