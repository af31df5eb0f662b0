// SPDX-License-Identifier: MIT
// The machine's one wait on its child.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process/process_internal.h"

using namespace brisklet_internal;

namespace {

TEST(WaitChild, ReportsRunningExitedAndMissingChildren) {
  int error = 0;
  int status = 0;
  bool reaped = true;
  EXPECT_FALSE(wait_child(-1, &status, 0, &reaped, &error));
  EXPECT_EQ(error, ECHILD);

  // The child runs until the test closes its end of this pipe.
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(hold[1]);
    char byte;
    while (read(hold[0], &byte, 1) == -1 && errno == EINTR) {}
    _exit(7);
  }
  error = 4321;
  ASSERT_TRUE(wait_child(child, &status, WNOHANG, &reaped, &error));
  EXPECT_FALSE(reaped);
  EXPECT_EQ(error, 4321);

  close(hold[0]);
  close(hold[1]);
  ASSERT_TRUE(wait_child(child, &status, 0, &reaped, &error));
  EXPECT_TRUE(reaped);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
