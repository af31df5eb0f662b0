// SPDX-License-Identifier: MIT
// The supervisor under a service manager that speaks systemd's notification
// protocol: the test plays the service manager with a datagram socket of its
// own, named to the supervisor by NOTIFY_SOCKET.
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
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

// What fill_queue sends; drain leaves it out.
constexpr char filler[] = "FILLER";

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
    address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, value.data(), value.size());
    address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size());
    if (kind == ABSTRACT) {
      address.sun_path[0] = '\0';
    } else {
      address_length += 1;
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), address_length), 0) << value;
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
      if (static_cast<size_t>(length) == sizeof filler - 1 && memcmp(datagram, filler, sizeof filler - 1) == 0)
        continue;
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

  // Fills the socket's queue to the kernel's limit (net.unix.max_dgram_qlen,
  // per receiving socket) with fillers. A sender's own buffer may run out
  // before the queue does, so each round has a new sender, until a new one
  // is refused: then it is the queue that is full.
  void fill_queue() {
    for (;;) {
      int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(sender, 0);
      int sent = 0;
      const sockaddr* to = reinterpret_cast<const sockaddr*>(&address);
      while (sendto(sender, filler, sizeof filler - 1, 0, to, address_length) >= 0) ++sent;
      int error = errno;
      close(sender);
      ASSERT_EQ(error, EAGAIN) << strerror(error);
      if (sent == 0) return;
    }
  }

  int fd = -1;
  sockaddr_un address = {};
  socklen_t address_length = 0;
  std::vector<std::string> messages;
  std::vector<std::chrono::nanoseconds> times;
};

// A case with the service manager's end.
class NotifyCase : public SupervisorCase {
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

class ServiceManager : public NotifyCase, public ::testing::WithParamInterface<AddressKind> {};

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

struct FullQueueCase {
  const char* name;
  bool full_at_start;  // READY=1 meets a full queue, drained after the failed send unless full_at_stop
  bool restart;        // ... and the job server is restarted before the queue is drained
  bool full_at_stop;   // STOPPING=1 meets a full queue, drained after the failed send
};

void PrintTo(const FullQueueCase& c, std::ostream* os) { *os << c.name; }

const FullQueueCase full_queue_cases[] = {
    {"ReadyHeldBack", true, false, false},
    // Of the status lines only the last one goes, with READY=1 before it.
    {"OnlyTheLatestStatusGoes", true, true, false},
    {"StoppingHeldBack", false, false, true},
    // Still held back at the stop: READY=1 goes first, in the same datagram.
    {"ReadyAndStoppingHeldBack", true, false, true},
};

class FullQueue : public NotifyCase, public ::testing::WithParamInterface<FullQueueCase> {
 protected:
  // The bytes a traced sendto sends.
  std::string sent_datagram(const SyscallStop& stop) const {
    std::string datagram(stop.arguments[2], '\0');
    iovec local = {datagram.data(), datagram.size()};
    iovec remote = {reinterpret_cast<void*>(stop.arguments[1]), datagram.size()};
    ssize_t length = process_vm_readv(supervisor, &local, 1, &remote, 1, 0);
    datagram.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return datagram;
  }
};

// A message that the service manager's full queue refuses is sent again
// once it has room, READY=1 and STOPPING=1 exactly once, of the status lines
// the latest; and once it has gone through, no timer is left.
TEST_P(FullQueue, HeldBackMessagesGoThroughOnceThereIsRoom) {
  const FullQueueCase& c = GetParam();
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  run.supervisor_only_environment = {"NOTIFY_SOCKET=" + listener.bind_to(PATH, directory)};
  if (c.full_at_start) {
    ASSERT_NO_FATAL_FAILURE(listener.fill_queue());
  }
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  pid_t job = number_after(ready, "pid=");
  if (c.full_at_start) {
    std::string failure;
    ASSERT_TRUE(wait_for_prefix("Cannot notify the service manager, error ", &failure));
    EXPECT_NE(failure.find("(11)"), std::string::npos) << failure;
    if (c.restart) {
      ASSERT_EQ(kill(job, SIGKILL), 0);
      ASSERT_TRUE(wait_for_prefix("fixture ready start=2", &ready));
      job = number_after(ready, "pid=");
      // Resting again: the restart's status lines have met the full queue.
      long timeout = 0;
      ASSERT_TRUE(rests_in_wait(&timeout));
    }
  }
  if (!c.full_at_stop) {
    listener.drain();
    ASSERT_TRUE(wait_for_assignment("READY=1"));
    long timeout = 0;
    ASSERT_TRUE(rests_in_wait(&timeout));
    EXPECT_EQ(timeout, -1) << "a timer is left once nothing is held back";
  } else if (!c.full_at_start) {
    ASSERT_TRUE(wait_for_assignment("READY=1"));
    ASSERT_NO_FATAL_FAILURE(listener.fill_queue());
  }
  if (c.full_at_stop) {
    // Held at the refused STOPPING=1 until the queue has room again: the
    // supervisor ends right after it, and a test that drained later could
    // come too late for any bounded last try.
    ASSERT_NO_FATAL_FAILURE(attach());
    send(SIGTERM);
    int64_t result = 0;
    bool refused = trace_until([&](const SyscallStop& stop) {
      if (stop.entry || stop.number != SYS_sendto) return false;
      if (sent_datagram(stop).find("STOPPING=1") == std::string::npos) return false;
      result = stop.result;
      return true;
    });
    ASSERT_TRUE(refused) << "STOPPING=1 was never sent";
    EXPECT_EQ(result, -EAGAIN);
    listener.drain();
    detach();
  } else {
    send(SIGTERM);
  }
  EXPECT_EQ(finish(), 0);
  listener.drain();

  std::string running = "STATUS=Job server running, pid " + std::to_string(job) + ", 1 start in the last 120 s";
  if (c.restart)
    running = "STATUS=Job server running, pid " + std::to_string(job) +
              ", 2 starts in the last 120 s; the previous one killed by signal 9";
  // READY=1 goes with the status line, or after it when the job server's
  // first error output came before the supervisor could tell that it runs.
  EXPECT_EQ(listener.with_prefix("READY="), std::vector<std::string>{"READY=1"});
  EXPECT_EQ(listener.with_prefix("STOPPING="), std::vector<std::string>{"STOPPING=1"});
  if (c.full_at_start && c.full_at_stop) {
    EXPECT_EQ(listener.messages, std::vector<std::string>{"READY=1\nSTOPPING=1\nSTATUS=Stopping job server"});
    return;
  }
  EXPECT_EQ(listener.with_prefix("STATUS="), (std::vector<std::string>{running, "STATUS=Stopping job server"}));
  ASSERT_FALSE(listener.messages.empty());
  EXPECT_EQ(listener.messages.back(), "STOPPING=1\nSTATUS=Stopping job server");
}

INSTANTIATE_TEST_SUITE_P(Cases, FullQueue, ::testing::ValuesIn(full_queue_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnusableAddressCase {
  const char* name;
  std::string value;
};

void PrintTo(const UnusableAddressCase& c, std::ostream* os) { *os << c.name; }

const UnusableAddressCase unusable_address_cases[] = {
    {"Empty", ""},
    {"Relative", "notify.socket"},
    {"AbstractWithoutName", "@"},
    {"PathTooLong", "/" + std::string(sizeof(sockaddr_un::sun_path), 'p')},
    {"AbstractNameTooLong", "@" + std::string(sizeof(sockaddr_un::sun_path), 'a')},
    {"AnotherForm", "vsock:2:9999"},
};

class UnusableAddress : public SupervisorCase, public ::testing::WithParamInterface<UnusableAddressCase> {};

// A NOTIFY_SOCKET that cannot be used is said once, with EINVAL, and the
// supervisor goes on without the service manager: under Type=notify the
// start then times out, and the log says why.
TEST_P(UnusableAddress, IsLoggedOnceAndIgnored) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  run.supervisor_only_environment = {"NOTIFY_SOCKET=" + GetParam().value};
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Cannot notify the service manager, error Invalid argument(22)",
                                      "Starting job service", "Job server terminated"}));
}

INSTANTIATE_TEST_SUITE_P(Values, UnusableAddress, ::testing::ValuesIn(unusable_address_cases),
                         [](const auto& info) { return std::string(info.param.name); });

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
