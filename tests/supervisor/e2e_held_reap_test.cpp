// SPDX-License-Identifier: MIT
// A killed process whose end the kernel keeps from the supervisor: a tracer
// that is itself stopped holds a tracee's end until it waits for it or goes
// away, and the tracee's parent can reap it only then. The supervisor must
// neither wait for that nor lose the process.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

pid_t number_after(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

class HeldReap : public SupervisorCase {
 protected:
  void TearDown() override {
    while (!tracers.empty()) release(tracers.back());
    SupervisorCase::TearDown();
  }

  // From now on the tracee's end is reported to nobody until the tracer is
  // released.
  pid_t hold(pid_t tracee) {
    pid_t tracer = testsupport::start_stopped_tracer(tracee);
    if (tracer > 0) tracers.push_back(tracer);
    return tracer;
  }

  // The tracer goes away, and with it the hold: the tracee's end goes to its
  // parent. Only a tracer not yet reaped is signalled, while its number is
  // still ours.
  void release(pid_t tracer) {
    auto held = std::find(tracers.begin(), tracers.end(), tracer);
    if (held == tracers.end()) return;
    tracers.erase(held);
    kill(tracer, SIGKILL);
    int status;
    waitpid(tracer, &status, __WALL);
  }

  // Waits until `pid` has ended (its end may still be held).
  bool ended(pid_t pid) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    bool done = wait_until(
        [&] {
          pollfd watched = {fd, POLLIN, 0};
          return poll(&watched, 1, 0) == 1;
        },
        fd);
    close(fd);
    return done;
  }

  // Nothing tells this process when another reaps `pid`: it looks every
  // millisecond until the case's deadline.
  bool reaped_elsewhere(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::child_wait_seconds);
    while (process_state(pid) != '?') {
      if (std::chrono::steady_clock::now() > deadline) return false;
      timespec moment = {0, 1000000};
      nanosleep(&moment, nullptr);
    }
    return true;
  }

  std::vector<pid_t> tracers;
};

struct HeldCase {
  const char* name;
  const char* script;
  bool ends_first;  // the job server ends before the stop signal
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

const HeldCase held_cases[] = {
    {"Running", "ready\npause", false},
    {"Ended", "ready\nawait-file go\nexit 3", true},
};

class HeldAtTheStop : public HeldReap, public ::testing::WithParamInterface<HeldCase> {};

// A stop signal is honoured within seconds, whether the held job server was
// killed by the stop or had ended before it; the supervisor says that it
// could not reap it, and the job server is reaped by whoever inherits it once
// the tracer lets go.
TEST_P(HeldAtTheStop, StopSignalIsHonouredWithinSeconds) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = GetParam().script;
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  pid_t job = number_after(ready, "pid=");
  ASSERT_GT(job, 0);
  pid_t tracer = hold(job);
  ASSERT_GT(tracer, 0) << "cannot trace the job server";
  if (GetParam().ends_first) {
    make_file("go", "");
    ASSERT_TRUE(ended(job));
  }
  send(SIGTERM);
  EXPECT_TRUE(wait_until([&] { return supervisor_exited; })) << "the stop waits for the held job server";
  release(tracer);
  // Orphaned to this process, which reaps it now that nothing holds it.
  int status;
  EXPECT_EQ(waitpid(job, &status, __WALL), job);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(), (std::vector<std::string>{"Starting job service", "Job server terminated",
                                                               "Cannot reap job server, pid " + std::to_string(job)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldAtTheStop, ::testing::ValuesIn(held_cases),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

// While the stop waits for the reap, the supervisor rests in its loop; once
// the tracer lets go, the job server is reaped and the run ends at once.
TEST_F(HeldReap, JobServerHeldAtTheStopIsReapedOnceTheTracerGoes) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  pid_t job = number_after(ready, "pid=");
  pid_t tracer = hold(job);
  ASSERT_GT(tracer, 0) << "cannot trace the job server";
  send(SIGTERM);
  // Without a watchdog or a metrics file, a timeout in the wait is the reap's.
  long timeout_ms = -1;
  ASSERT_TRUE(wait_until([&] { return rests_in_wait(&timeout_ms) && timeout_ms >= 0; }))
      << "the supervisor does not rest in its loop while the job server is held";
  release(tracer);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(), (std::vector<std::string>{"Starting job service", "Job server terminated"}));
}

// A restart waits for the reap of the ended job server, and then for nothing
// else: a helper that the stop killed but cannot reap yet does not hold the
// next start. It is reaped once its tracer lets go.
TEST_F(HeldReap, RestartWaitsForTheJobServerButNotForAHeldHelper) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\nsetsid-helper\nawait-file go\nexit 3\n--\nready\npause";
  LAUNCH(run);
  std::string ready;
  std::string helper_line;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  ASSERT_TRUE(wait_for_prefix("fixture setsid helper pid=", &helper_line));
  pid_t job = number_after(ready, "pid=");
  pid_t helper = number_after(helper_line, "pid=");
  pid_t job_tracer = hold(job);
  pid_t helper_tracer = hold(helper);
  ASSERT_GT(job_tracer, 0) << "cannot trace the job server";
  ASSERT_GT(helper_tracer, 0) << "cannot trace the helper";
  make_file("go", "");
  ASSERT_TRUE(ended(job));
  long timeout_ms = -1;
  ASSERT_TRUE(rests_in_wait(&timeout_ms));
  EXPECT_EQ(find_prefix("Job server terminated"), nullptr) << "an end was reported that nobody could see";
  release(job_tracer);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2")) << "no restart after the job server was let go";
  EXPECT_EQ(process_state(helper), 'Z') << "the held helper was not killed";
  release(helper_tracer);
  EXPECT_TRUE(reaped_elsewhere(helper)) << "the helper was not reaped once let go";
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Starting job service", "Job server terminated, error 3", "Stopping job service",
                                      "Starting job service", "Job server terminated"}));
}

}  // namespace
