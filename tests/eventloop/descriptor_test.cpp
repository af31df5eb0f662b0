// SPDX-License-Identifier: MIT
#include "system/descriptor_internal.h"
#include "testsupport/descriptors.h"
#include "eventloop/poller_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

using namespace brisklet_internal;

namespace {

// Reads descriptor flags back with fcntl to check what the helpers set, and checks how they report
// failure through the error argument. The two flag-setting operations share one table, so the
// DescriptorFlags tests run the same steps on both, and adds_cloexec marks where they differ. The
// creation tests start the output descriptor and error at values the call has to overwrite, which
// exposes a helper that leaves either one stale.
struct FlagCase {
  const char* name;
  bool (*operation)(int fd, int* error);
  bool adds_cloexec;
};

const FlagCase flag_cases[] = {
    {"set_nonblocking_cloexec", set_nonblocking_cloexec, true},
    {"set_nonblocking", set_nonblocking, false},
};

TEST(DescriptorFlags, AddFlagsAndKeepTheOthers) {
  for (const FlagCase& c : flag_cases) {
    SCOPED_TRACE(c.name);
    int fd = open("/dev/null", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // A value no successful call would store: these helpers leave the error alone on success,
    // unlike the creating ones below, which set it to 0.
    int error = 12345;
    ASSERT_TRUE(c.operation(fd, &error));
    EXPECT_EQ(error, 12345) << "success leaves the error untouched";
    int status = fcntl(fd, F_GETFL);
    EXPECT_TRUE(status & O_APPEND);
    EXPECT_TRUE(status & O_NONBLOCK);
    // Compared in both directions: the file was opened without O_CLOEXEC, so set_nonblocking must
    // leave the bit clear.
    EXPECT_EQ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, c.adds_cloexec);
    close(fd);
  }
}

TEST(DescriptorFlags, ExistingCloexecIsKept) {
  for (const FlagCase& c : flag_cases) {
    SCOPED_TRACE(c.name);
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int error = 0;
    ASSERT_TRUE(c.operation(fd, &error));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
  }
}

TEST(DescriptorFlags, FailureOnAClosedDescriptorReportsEbadf) {
  for (const FlagCase& c : flag_cases) {
    SCOPED_TRACE(c.name);
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Closing it first yields a number known to be invalid, provided nothing opens a descriptor
    // before the call.
    close(fd);
    int error = 0;
    EXPECT_FALSE(c.operation(fd, &error));
    EXPECT_EQ(error, EBADF);
  }
}

TEST(DescriptorCreation, SocketAndDupAreNonblockingAndCloexec) {
  int socket_fd = -1;
  int error = -1;
  ASSERT_TRUE(socket_nonblocking_cloexec(AF_UNIX, SOCK_STREAM, 0, &socket_fd, &error));
  EXPECT_EQ(error, 0);
  int copy = -1;
  error = -1;
  ASSERT_TRUE(dup_nonblocking_cloexec(socket_fd, &copy, &error));
  EXPECT_EQ(error, 0);
  for (int fd : {socket_fd, copy}) {
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
  }
}

TEST(DescriptorCreation, FailuresReportTheCreatingCall) {
  // A failed call has to replace this with -1, so that a caller cannot go on to use or close a
  // stale number.
  int fd = 99;
  int error = 0;
  EXPECT_FALSE(socket_nonblocking_cloexec(AF_UNIX, 12345, 0, &fd, &error));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EINVAL);

  int closed = open("/dev/null", O_RDONLY);
  close(closed);
  EXPECT_FALSE(dup_nonblocking_cloexec(closed, &fd, &error));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EBADF);
}

TEST(EpollCreation, MarksCloexecAndRejectsAZeroHint) {
  int fd = -1;
  int error = -1;
  ASSERT_TRUE(epoll_create_cloexec(10, &fd, &error));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close_retrying(fd);
  EXPECT_FALSE(fd_is_open(fd));

  // Again a stale number that the failure must turn into -1.
  fd = 7;
  EXPECT_FALSE(epoll_create_cloexec(0, &fd, &error));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EINVAL);
}

}  // namespace
