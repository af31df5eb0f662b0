#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "machine_harness.h"

namespace process_test {

// Every case must leave no child, no zombie and no descriptor behind. The
// test process is made a subreaper so that grandchildren orphaned by a case
// come back to it: a case can then reap them and see how they died, and
// anything a case forgets shows up here as a child.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the supervisor does: a write into a closed pipe must report EPIPE,
    // not end the process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    descriptors_before_ = descriptor_count();
  }

  void TearDown() override {
    int status = 0;
    pid_t left = waitpid(-1, &status, WNOHANG | __WALL);
    EXPECT_EQ(left, -1) << "a child or zombie was left behind";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(descriptor_count(), descriptors_before_) << "a descriptor was left open";
  }

  // Reaps one of the test process's children (grandchildren orphaned to it
  // included) with a blocking wait; returns its wait status.
  static int reap_now(pid_t pid) {
    int status = 0;
    pid_t reaped;
    do {
      reaped = waitpid(pid, &status, __WALL);
    } while (reaped == -1 && errno == EINTR);
    EXPECT_EQ(reaped, pid);
    return status;
  }

  // The order every run must keep: at most one outcome, after everything the
  // child wrote and after both ends of stream.
  static void expect_outcome_last(const ChildRun& run) {
    ASSERT_LE(run.outcomes.size(), 1u);
    if (run.outcomes.empty()) return;
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back().kind, Event::end) << "nothing may follow the outcome";
  }

  static const bool modes[2];

  int descriptors_before_ = 0;
};

inline const bool MachineTest::modes[2] = {true, false};

inline const char* mode_name(bool register_in_loop) {
  return register_in_loop ? "started inside the loop" : "started before the loop";
}

}  // namespace process_test
