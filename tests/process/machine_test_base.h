// SPDX-License-Identifier: MIT
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "machine_harness.h"
#include "testsupport/child_wait.h"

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
    // Killed here, so that the next case does not wait on it.
    for (pid_t child : kill_children()) ADD_FAILURE() << "process " << child << " was left running; killed";
    EXPECT_EQ(descriptor_count(), descriptors_before_) << "a descriptor was left open";
  }

  // Reaps one of the test process's children (grandchildren orphaned to it
  // included) and returns its wait status. One that is still alive at the
  // deadline fails the case, named, and is killed.
  static int reap_now(pid_t pid) {
    bool killed = false;
    int status = testsupport::reap_or_kill(pid, &killed);
    EXPECT_FALSE(killed) << "process " << pid << " was still alive after " << testsupport::child_wait_seconds
                         << " s; killed";
    EXPECT_NE(status, -1) << "process " << pid << " was not a child";
    return status;
  }

  // Reaps whichever child ends first; *pid is the one reaped, -1 when none
  // ended by the deadline: then the case fails naming those still running,
  // which are killed.
  static int reap_any(pid_t* pid) {
    int status = 0;
    *pid = testsupport::wait_child(-1, &status);
    if (*pid > 0) return status;
    *pid = -1;
    for (pid_t child : kill_children())
      ADD_FAILURE() << "process " << child << " was still alive after " << testsupport::child_wait_seconds
                    << " s; killed";
    return 0;
  }

  // Kills and reaps every child of the test process; returns their pids.
  static std::vector<pid_t> kill_children() {
    std::vector<pid_t> killed;
    for (std::vector<pid_t> left = testsupport::children_of_this_process(); !left.empty();
         left = testsupport::children_of_this_process()) {
      for (pid_t child : left) {
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, __WALL);
        killed.push_back(child);
      }
    }
    return killed;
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
