// SPDX-License-Identifier: MIT
// The supervisor under a service manager that speaks systemd's notification
// protocol: the test plays the service manager with a datagram socket of its
// own, named to the supervisor by NOTIFY_SOCKET.
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

std::string read_file(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

pid_t number_after(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

enum AddressKind { PATH, ABSTRACT };

// The service manager's end: every datagram that arrives, with the time the
// kernel queued it (however late the test gets to read it).
class NotifyListener {
 public:
  ~NotifyListener() {
    if (fd >= 0) close(fd);
  }

  // Binds the socket and returns NOTIFY_SOCKET's value for it.
  std::string bind_to(AddressKind kind, const std::string& case_directory) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_GE(fd, 0);
    std::string value = kind == PATH ? case_directory + "/notify.socket"
                                     : "@brisklet-e2e-notify-" + std::to_string(getpid()) + "-" +
                                           case_directory.substr(case_directory.rfind('-') + 1);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, value.data(), value.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size());
    if (kind == ABSTRACT) {
      address.sun_path[0] = '\0';
    } else {
      length += 1;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << value;
    int on = 1;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    return value;
  }

  void drain() {
    char datagram[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
      iovec data = {datagram, sizeof datagram};
      msghdr header = {};
      header.msg_iov = &data;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      ssize_t length = recvmsg(fd, &header, MSG_DONTWAIT);
      if (length < 0) return;
      messages.emplace_back(datagram, static_cast<size_t>(length));
      timespec queued = {};
      cmsghdr* stamp = CMSG_FIRSTHDR(&header);
      if (stamp != nullptr && stamp->cmsg_level == SOL_SOCKET && stamp->cmsg_type == SCM_TIMESTAMPNS)
        memcpy(&queued, CMSG_DATA(stamp), sizeof queued);
      times.push_back(std::chrono::seconds(queued.tv_sec) + std::chrono::nanoseconds(queued.tv_nsec));
    }
  }

  // Every "NAME=value" line of every message, in order.
  std::vector<std::string> assignments() const {
    std::vector<std::string> all;
    for (const std::string& message : messages) {
      for (const std::string& line : split(message, '\n')) all.push_back(line);
    }
    return all;
  }

  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : assignments())
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

  int fd = -1;
  std::vector<std::string> messages;
  std::vector<std::chrono::nanoseconds> times;
};

class ServiceManager : public SupervisorCase, public ::testing::WithParamInterface<AddressKind> {
 protected:
  bool wait_for_assignment(const std::string& line) {
    return wait_until(
        [&] {
          listener.drain();
          for (const std::string& assignment : listener.assignments())
            if (assignment == line) return true;
          return false;
        },
        listener.fd);
  }

  NotifyListener listener;
};

// Ready once the job server runs; the status line follows its end and
// restart, with its pid and the starts in the restart window; STOPPING at
// SIGTERM. The job server sees none of the service manager's variables.
TEST_P(ServiceManager, FollowsTheJobServerFromReadyToStopping) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  run.supervisor_only_environment = {"NOTIFY_SOCKET=" + listener.bind_to(GetParam(), directory),
                                     "WATCHDOG_USEC=3600000000"};
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  pid_t first = number_after(ready, "pid=");
  ASSERT_TRUE(wait_for_assignment("READY=1"));
  EXPECT_EQ(split(read_file("/proc/" + std::to_string(first) + "/environ"), '\0'), environment());

  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2", &ready));
  pid_t second = number_after(ready, "pid=");
  std::string second_running = "STATUS=Job server running, pid " + std::to_string(second) +
                               ", 2 starts in the last 120 s; the previous one killed by signal 9";
  ASSERT_TRUE(wait_for_assignment(second_running));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  listener.drain();

  EXPECT_EQ(listener.with_prefix("STATUS="),
            (std::vector<std::string>{
                "STATUS=Job server running, pid " + std::to_string(first) + ", 1 start in the last 120 s",
                "STATUS=Job server killed by signal 9, restarting", second_running, "STATUS=Stopping job server"}));
  EXPECT_EQ(listener.with_prefix("READY="), std::vector<std::string>{"READY=1"});
  EXPECT_EQ(listener.messages.back(), "STOPPING=1\nSTATUS=Stopping job server");
  // WATCHDOG_USEC of an hour: its first ping is not due while the case runs.
  EXPECT_TRUE(listener.with_prefix("WATCHDOG=").empty());
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Starting job service", "Job server terminated due to signal 9",
                                      "Stopping job service", "Starting job service", "Job server terminated"}));
}

INSTANTIATE_TEST_SUITE_P(Addresses, ServiceManager, ::testing::Values(PATH, ABSTRACT),
                         [](const auto& info) { return std::string(info.param == PATH ? "Path" : "Abstract"); });

class ServiceManagerStart : public SupervisorCase {
 protected:
  NotifyListener listener;
};

// A job server that cannot be executed never makes the supervisor ready, so
// that the service manager's start fails with the supervisor's status 1.
TEST_F(ServiceManagerStart, NoReadyWhenTheFirstJobServerCannotBeExecuted) {
  Launch run;
  run.arguments = {"--workarea", work_area(), "--server-count", "3", "--executable", path("missing")};
  run.supervisor_only_environment = {"NOTIFY_SOCKET=" + listener.bind_to(PATH, directory)};
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  listener.drain();
  EXPECT_TRUE(listener.with_prefix("READY=").empty()) << ::testing::PrintToString(listener.messages);
  ASSERT_FALSE(listener.messages.empty());
  EXPECT_EQ(listener.messages.back(), "STATUS=Job server could not be executed, error 2");
  EXPECT_EQ(texts(), (std::vector<std::string>{"Starting job service", "Failure starting job service, error 2",
                                               "Job server terminated"}));
}

struct WatchdogCase {
  const char* name;
  const char* watchdog_pid;  // null: unset
  bool pid_namespace;        // the supervisor is PID 1
  bool pings;
};

void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

const WatchdogCase watchdog_cases[] = {
    {"ForWhoeverReceivesIt", nullptr, false, true},
    {"ForTheSupervisor", "1", true, true},
    // The service manager watches another process: the supervisor neither
    // pings nor keeps a timer.
    {"ForAnotherProcess", "1", false, false},
};

class Watchdog : public SupervisorCase, public ::testing::WithParamInterface<WatchdogCase> {
 protected:
  NotifyListener listener;
};

// WATCHDOG=1 every half of WATCHDOG_USEC (100 ms here), never sooner.
TEST_P(Watchdog, PingsEveryHalfInterval) {
  const WatchdogCase& c = GetParam();
  Launch run;
  run.arguments = standard_arguments();
  // No "ready" line: its pid and group would be numbers of the supervisor's
  // PID namespace, which mean other processes here.
  run.script = "mark job-started\npause";
  run.pid_namespace = c.pid_namespace;
  run.supervisor_only_environment = {"NOTIFY_SOCKET=" + listener.bind_to(PATH, directory), "WATCHDOG_USEC=200000"};
  if (c.watchdog_pid != nullptr)
    run.supervisor_only_environment.push_back(std::string("WATCHDOG_PID=") + c.watchdog_pid);
  LAUNCH(run);
  ASSERT_TRUE(wait_until([&] { return exists(path("job-started")); }));
  if (c.pings) {
    auto three_pings = [&] {
      listener.drain();
      return listener.with_prefix("WATCHDOG=1").size() >= 3;
    };
    ASSERT_TRUE(wait_until(three_pings, listener.fd));
    std::vector<std::chrono::nanoseconds> pings;
    for (size_t i = 0; i < listener.messages.size(); ++i)
      if (listener.messages[i] == "WATCHDOG=1") pings.push_back(listener.times[i]);
    EXPECT_GE(pings[2] - pings[0], std::chrono::milliseconds(195)) << "pinged more often than every 100 ms";
  } else {
    long timeout = 0;
    ASSERT_TRUE(rests_in_wait(&timeout));
    EXPECT_EQ(timeout, -1) << "a timer is armed for a watchdog that is another process's";
    listener.drain();
    EXPECT_TRUE(listener.with_prefix("WATCHDOG=").empty());
  }
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Watchdog, ::testing::ValuesIn(watchdog_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
