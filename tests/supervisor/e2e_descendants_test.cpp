// SPDX-License-Identifier: MIT
// How the job server's end is learnt and what it leaves behind: a dead job
// server is restarted while helpers still hold its pipes, its helpers go with
// every stop (thousands of them, or a tree that keeps forking, in work that
// grows with their number; all of a PID namespace whose /proc is not its
// own), orphans are reaped as they end (also by a supervisor that is PID 1),
// the job server dies with the supervisor, and it receives none of the
// supervisor's inherited descriptors.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "testsupport/signal_sets.h"

namespace {

pid_t number_after(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

bool gone(pid_t pid) {
  errno = 0;
  return kill(pid, 0) == -1 && errno == ESRCH;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    pid_t child;
    while (list >> child) children.push_back(child);
  }
  return children;
}

std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

long voluntary_switches(pid_t pid) {
  std::istringstream status(proc_text(pid, "status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// Nothing announces that a process has been reaped or has let go of a
// descriptor; such a state is looked for, with a deadline far above need.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(testsupport::child_wait_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    timespec pause_time = {0, 1000000};
    nanosleep(&pause_time, nullptr);
  }
  return done();
}

class Descendants : public SupervisorCase {
 protected:
  // Stops the supervisor and checks that nothing of its tree came to this
  // process: whatever it started was reaped by the supervisor itself.
  void stop_and_expect_no_orphans() {
    send(SIGTERM);
    ASSERT_TRUE(wait_until([&] { return supervisor_exited; }));
    EXPECT_EQ(orphans(), std::vector<pid_t>{}) << "the supervisor left processes behind";
    EXPECT_EQ(finish(), 0);
  }
};

// The job server exits while a helper in its group holds both pipes and
// blocks SIGTERM: its end is still noticed at once, after every line it wrote,
// and the helper does not live on beside the next job server.
TEST_F(Descendants, DeadJobServerIsRestartedWhileAHelperHoldsItsPipes) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\ngrandchild\nsay first\\n\nsay last words\\n\nexit 3\n--\nready\npause";
  LAUNCH(run);
  std::string helper_line;
  ASSERT_TRUE(wait_for_prefix("fixture grandchild pid=", &helper_line));
  pid_t helper = number_after(helper_line, "pid=");
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  EXPECT_TRUE(gone(helper)) << "the helper survived the restart";
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Starting job service", "first", "last words", "Job server terminated, error 3",
                                      "Stopping job service", "Ended processes left by the job server: 1",
                                      "Starting job service"}));
  stop_and_expect_no_orphans();
}

// Ending many helpers may take more descriptors than the soft limit allows,
// and the supervisor raises it for that: the next job server still gets the
// limit the supervisor was given.
TEST_F(Descendants, NextJobServerGetsTheOriginalDescriptorLimit) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\nnofile\nsetsid-helper\nexit 3\n--\nready\nnofile\npause";
  run.open_file_limit = 1024;
  run.open_file_hard_limit = 20000;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  ASSERT_TRUE(wait_until([&] {
    return std::count_if(messages.begin(), messages.end(),
                         [](const LogMessage& m) { return m.text.rfind("fixture nofile", 0) == 0; }) == 2;
  }));
  std::vector<std::string> limits;
  for (const std::string& text : texts())
    if (text.rfind("fixture nofile", 0) == 0) limits.push_back(text);
  EXPECT_EQ(limits, std::vector<std::string>(2, "fixture nofile soft=1024 hard=20000"));
  stop_and_expect_no_orphans();
}

// Helpers that left the job server's group and session go too, at every
// restart and at the final stop, and so do helpers in the group of a job
// server that has already been reaped.
TEST_F(Descendants, HelpersGoWithEveryStop) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\ngrandchild\nsetsid-helper\nexit 3\n--\nready\ngrandchild\nsetsid-helper\npause";
  LAUNCH(run);
  std::vector<pid_t> first_helpers;
  ASSERT_TRUE(wait_until([&] {
    first_helpers.clear();
    for (const LogMessage& message : messages) {
      if (message.text.rfind("fixture grandchild pid=", 0) == 0 || message.text.rfind("fixture setsid helper", 0) == 0)
        first_helpers.push_back(number_after(message.text, "pid="));
    }
    return first_helpers.size() == 4;
  }));
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  EXPECT_TRUE(gone(first_helpers[0])) << "the helper in the group survived the restart";
  EXPECT_TRUE(gone(first_helpers[1])) << "the setsid helper survived the restart";
  stop_and_expect_no_orphans();
  for (pid_t helper : first_helpers) EXPECT_TRUE(gone(helper)) << helper;
}

// The processes of the supervisor's PID namespace, zombies included, as the
// namespace's own /proc lists them.
std::vector<pid_t> namespace_processes(pid_t supervisor) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(supervisor) + "/root/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name[0] >= '1' && name[0] <= '9') found.push_back(atoi(name.c_str()));
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool is_process_start(const SyscallStop& stop) {
  return stop.number == SYS_vfork || stop.number == SYS_clone || stop.number == SYS_clone3;
}

// The stop lets go of the descriptor that reads SIGCHLD right after the end
// of the descendants; the trace ends there, before the sanitizers' leak check
// at exit, which cannot run under a tracer.
bool is_watch_close(pid_t supervisor, const SyscallStop& stop) {
  if (stop.number != SYS_close) return false;
  std::string link = "/proc/" + std::to_string(supervisor) + "/fd/" + std::to_string(stop.arguments[0]);
  char target[256];
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 && std::string(target, static_cast<size_t>(length)) == "anon_inode:[signalfd]";
}

struct CrowdCase {
  const char* name;
  const char* script;  // makes the processes, then awaits SIGUSR1 and exits with status 3
  const char* made;    // the fixture's line once the crowd is there (or growing)
  int processes;       // the most the script makes
  bool restart;        // ended by the restart after the job server's exit, else by SIGTERM
  int made_exactly;    // the processes there are to end, 0 when not known
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

const CrowdCase crowd_cases[] = {
    {"SetsidHelpersAtAStop", "ready\nsetsid-helpers 2000\nawait-usr1\nexit 3\n--\nready\npause",
     "fixture setsid helpers 2000", 2000, false, 2000},
    {"SetsidHelpersAtARestart", "ready\nsetsid-helpers 2000\nawait-usr1\nexit 3\n--\nready\npause",
     "fixture setsid helpers 2000", 2000, true, 2000},
    {"ForkingTreeAtAStop", "ready\nfork-tree 1500\nawait-usr1\nexit 3\n--\nready\npause", "fixture fork tree half made",
     1500, false, 0},
};

// A generous allowance of system calls for each process to end, and for the
// stop itself: a stop that kills every child and reaps one per look at the
// list makes millions for these crowds, a linear one about 20 per process.
// On a loaded machine the processes take longer to stop, and the walks that
// wait for them look again at those still running: the allowance leaves room
// for that, and still fails a stop whose work grows with the square.
constexpr long calls_per_process = 300;
constexpr long calls_per_stop = 2000;

class Crowd : public Descendants, public ::testing::WithParamInterface<CrowdCase> {};

// Thousands of helpers that left the job server's session, or a tree whose
// every process forks every millisecond, all end at a stop or before the next
// start: once the supervisor has ended its descendants, nothing but itself is
// left in its PID namespace, not even a zombie. The supervisor is traced from
// the moment the stop is asked for, and the system calls it makes until then
// grow with the number of processes, not with its square.
TEST_P(Crowd, EndsInWorkThatGrowsWithItsNumber) {
  const CrowdCase& c = GetParam();
  Launch run;
  run.arguments = standard_arguments();
  run.script = c.script;
  run.pid_namespace = true;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_message("fixture awaiting SIGUSR1"));
  ASSERT_TRUE(wait_for_message(c.made));
  std::vector<pid_t> children = children_of(supervisor);
  ASSERT_EQ(children.size(), 1u) << "the job server should be the supervisor's one child";
  pid_t job = children[0];
  ASSERT_NO_FATAL_FAILURE(attach());
  long calls = 0;
  const long allowance = calls_per_process * c.processes + calls_per_stop;
  if (c.restart) {
    ASSERT_EQ(kill(job, SIGUSR1), 0);
  } else {
    send(SIGTERM);
  }
  bool reached = trace_until([&](const SyscallStop& stop) {
    if (!stop.entry) return false;
    if (++calls > allowance) return true;
    return c.restart ? is_process_start(stop) : is_watch_close(supervisor, stop);
  });
  ASSERT_TRUE(reached) << "the supervisor ended before the end of its stop";
  RecordProperty("system_calls", static_cast<int>(calls));
  EXPECT_LE(calls, allowance) << "system calls of the stop, traced until the supervisor "
                              << (c.restart ? "started the next job server" : "let go of its SIGCHLD descriptor");
  EXPECT_EQ(namespace_processes(supervisor), std::vector<pid_t>{1}) << "left in the namespace";
  detach();
  if (c.restart) {
    ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
    send(SIGTERM);
  }
  EXPECT_EQ(finish(), 0);
  // A tree that still grew when it was stopped has no number known here.
  std::string ended = "Ended processes left by the job server: ";
  std::vector<std::string> seen = texts_without_fixture();
  for (std::string& text : seen)
    if (c.made_exactly == 0 && text.rfind(ended, 0) == 0 && atoi(text.c_str() + ended.size()) > 0) text = ended + "N";
  ended += c.made_exactly == 0 ? "N" : std::to_string(c.made_exactly);
  std::vector<std::string> expected = {"Starting job service", "Job server terminated", ended};
  if (c.restart)
    expected = {"Starting job service", "Job server terminated, error 3", "Stopping job service", ended,
                "Starting job service", "Job server terminated"};
  EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Crowd, ::testing::ValuesIn(crowd_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// PID 1 of a namespace that kept the machine's /proc cannot list its
// descendants there; it kills every other process of its namespace instead,
// so helpers that left the job server's group and session are gone, and
// reaped, before the next job server starts.
TEST_F(Descendants, Pid1WithoutItsOwnProcEndsEverythingElse) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\nsetsid-helper\nsetsid-helper\nawait-usr1\nexit 3\n--\nready\npause";
  run.pid_namespace = true;
  run.machine_proc = true;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_message("fixture awaiting SIGUSR1"));
  std::vector<pid_t> children = children_of(supervisor);
  ASSERT_EQ(children.size(), 1u);
  pid_t job = children[0];
  std::vector<pid_t> helpers = children_of(job);
  ASSERT_EQ(helpers.size(), 2u);
  std::vector<int> helper_fds;
  for (pid_t helper : helpers) {
    helper_fds.push_back(static_cast<int>(syscall(SYS_pidfd_open, helper, 0)));
    ASSERT_GE(helper_fds.back(), 0);
  }
  ASSERT_EQ(kill(job, SIGUSR1), 0);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  for (int fd : helper_fds) {
    pollfd watched = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&watched, 1, 0), 1) << "a helper survived the restart";
    close(fd);
  }
  children = children_of(supervisor);
  ASSERT_EQ(children.size(), 1u) << "left unreaped: " << ::testing::PrintToString(children);
  EXPECT_NE(process_state(children[0]), 'Z');
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Starting job service", "Job server terminated, error 3", "Stopping job service",
                                      "Ended processes left by the job server: 2", "Starting job service",
                                      "Job server terminated"}));
}

// A supervisor that is not PID 1 and has no /proc cannot find what left the
// job server's group: it says so once a run, at the first stop that leaves
// something, and goes on.
TEST_F(Descendants, UnlistedDescendantsAreReportedOnce) {
#if defined(BRISKLET_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime needs /proc";
#endif
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\ngrandchild\nexit 3\n--\nready\ngrandchild\nexit 3\n--\nready\npause";
  run.mounts = {{MountStep::TMPFS, "", "/proc"}};
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=3"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Starting job service", "Job server terminated, error 3", "Stopping job service",
                                      "Cannot list descendants, error No such file or directory(2)",
                                      "Starting job service", "Job server terminated, error 3", "Stopping job service",
                                      "Starting job service", "Job server terminated"}));
  const LogMessage* report = find_prefix("Cannot list descendants");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->priority, LOG_CRIT);
}

struct ReaperCase {
  const char* name;
  bool pid_namespace;
};

void PrintTo(const ReaperCase& c, std::ostream* os) { *os << c.name; }

class Reaper : public Descendants, public ::testing::WithParamInterface<ReaperCase> {};

// Orphans that end while the job server runs are reaped as they end, by the
// supervisor as their subreaper, or as PID 1 of a container: none piles up
// as a zombie, and none is passed on to the supervisor's parent.
TEST_P(Reaper, ReapsOrphansAsTheyEnd) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "double-fork 40\npause";
  run.pid_namespace = GetParam().pid_namespace;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_message("fixture double-forked 40"));
  // Only the job server is left as the supervisor's child once the orphans
  // have ended and been reaped.
  bool reaped = eventually([&] {
    std::vector<pid_t> children = children_of(supervisor);
    return children.size() == 1 && process_state(children[0]) != 'Z';
  });
  EXPECT_TRUE(reaped) << "children of the supervisor: " << ::testing::PrintToString(children_of(supervisor));
  EXPECT_EQ(orphans(), std::vector<pid_t>{}) << "orphans went past the supervisor";
  stop_and_expect_no_orphans();
}

INSTANTIATE_TEST_SUITE_P(Cases, Reaper, ::testing::Values(ReaperCase{"Subreaper", false}, ReaperCase{"Pid1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class SupervisorDeath : public SupervisorCase, public ::testing::WithParamInterface<int> {};

// A supervisor that dies, by SIGKILL or by a signal it never handles (held
// back by its wait mask until the next event), takes its job server with it:
// the next supervisor must not run a second one beside it.
TEST_P(SupervisorDeath, TakesTheJobServerAlong) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\nawait-usr1\nsay woken\\n\npause";
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  ASSERT_TRUE(wait_for_message("fixture awaiting SIGUSR1"));
  pid_t job = number_after(ready, "pid=");
  int job_fd = static_cast<int>(syscall(SYS_pidfd_open, job, 0));
  ASSERT_GE(job_fd, 0);
  send(GetParam());
  // An event for the supervisor's loop, after which the held signal ends it.
  if (GetParam() != SIGKILL) {
    ASSERT_EQ(kill(job, SIGUSR1), 0);
  }
  bool job_ended = wait_until(
      [&] {
        pollfd watched = {job_fd, POLLIN, 0};
        return supervisor_exited && poll(&watched, 1, 0) == 1;
      },
      job_fd);
  close(job_fd);
  EXPECT_TRUE(job_ended) << "the job server outlived its supervisor";
  EXPECT_EQ(finish(), -1);
  EXPECT_TRUE(WIFSIGNALED(supervisor_status) && WTERMSIG(supervisor_status) == GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, SupervisorDeath, ::testing::Values(SIGKILL, SIGUSR1),
                         [](const auto& info) { return std::string(info.param == SIGKILL ? "Sigkill" : "Sigusr1"); });

// Descriptors the supervisor inherited (an open file, the write end of its
// launcher's pipe) stay with it; the job server holds exactly its three pipes,
// and the launcher sees its end of file once the supervisor is gone.
TEST_F(Descendants, InheritedDescriptorsStayWithTheSupervisor) {
  make_file("secret", "a secret\n", 0600);
  int file = open(path("secret").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int launcher[2];
  ASSERT_EQ(pipe2(launcher, O_CLOEXEC), 0);
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  run.inherited = {file, launcher[1]};
  LAUNCH(run);
  close(file);
  close(launcher[1]);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  pid_t job = number_after(ready, "pid=");
  EXPECT_EQ(descriptors_of(job), (std::vector<std::string>{"0", "1", "2"}));
  std::vector<std::string> kept = descriptors_of(supervisor);
  EXPECT_NE(std::find(kept.begin(), kept.end(), "10"), kept.end()) << "the supervisor let go of the file";
  EXPECT_NE(std::find(kept.begin(), kept.end(), "11"), kept.end()) << "the supervisor let go of the pipe";
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  char byte;
  EXPECT_EQ(read(launcher[0], &byte, 1), 0) << "someone still holds the launcher's pipe";
  close(launcher[0]);
}

// A job server that closes its standard output and error and runs on costs
// the supervisor no wake-up: it sleeps until the job server ends.
TEST_F(Descendants, JobServerWithClosedOutputsIsNotPolled) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\nclose-outputs\npause";
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  pid_t job = number_after(ready, "pid=");
  ASSERT_TRUE(eventually([&] { return descriptors_of(job) == std::vector<std::string>{"0"}; }));
  // Time for the supervisor to read both ends of stream, then a window in
  // which polling every millisecond would wake it hundreds of times.
  timespec settle = {0, 200000000};
  nanosleep(&settle, nullptr);
  long before = voluntary_switches(supervisor);
  timespec window = {0, 500000000};
  nanosleep(&window, nullptr);
  long woken = voluntary_switches(supervisor) - before;
  EXPECT_LT(woken, 10) << "the supervisor woke " << woken << " times";
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(), (std::vector<std::string>{"Starting job service", "Job server terminated"}));
}

struct DetectionCase {
  const char* name;
  bool without_pidfd;
};

void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

class EndDetection : public SupervisorCase, public ::testing::WithParamInterface<DetectionCase> {};

// Where pidfds are missing the end is found as before, from the pipes' ends:
// the messages and their order are the same either way.
TEST_P(EndDetection, EndsAreLoggedInOrderAndRestarted) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "say before the end\\n\nexit 3\n--\nsay killed\\n\nsignal 9\n--\nready\npause";
  run.without_pidfd = GetParam().without_pidfd;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=3"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Starting job service", "before the end", "Job server terminated, error 3",
                                      "Stopping job service", "Starting job service", "killed",
                                      "Job server terminated due to signal 9", "Stopping job service",
                                      "Starting job service", "Job server terminated"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, EndDetection,
                         ::testing::Values(DetectionCase{"Pidfd", false}, DetectionCase{"WithoutPidfd", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a pidfd, the job server's end is learnt only once a helper that
// holds its pipes lets go. Meanwhile the SIGCHLD of its exit has made the
// supervisor reap its ended descendants: all but the job server, whose end
// the pipes are still to report. Reaped there, it would be lost to that
// report ("Cannot query the job service errors").
TEST_F(Descendants, JobServerEndedBehindAHelperIsSparedUntilItsEndIsReported) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "setsid-helper\nready\nexit 3\n--\nready\npause";
  run.without_pidfd = true;
  LAUNCH(run);
  std::string line;
  ASSERT_TRUE(wait_for_prefix("fixture setsid helper pid=", &line));
  pid_t helper = number_after(line, "pid=");
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &line));
  pid_t job = number_after(line, "pid=");
  ASSERT_GT(helper, 0);
  ASSERT_GT(job, 0);
  // The supervisor has taken the SIGCHLD of the job server's exit and gone
  // back to its wait: whatever it reaps for that signal is reaped by now.
  unsigned long long child_signal = testsupport::signal_set_of({SIGCHLD});
  ASSERT_TRUE(eventually([&] {
    char state = process_state(job);
    return (state == 'Z' || state == '?') &&
           (testsupport::status_signal_set(supervisor, "ShdPnd:") & child_signal) == 0 &&
           proc_text(supervisor, "wchan") == "do_epoll_wait";
  })) << "the supervisor waits in "
      << proc_text(supervisor, "wchan");
  EXPECT_EQ(process_state(job), 'Z') << "the supervisor reaped the job server before its end was reported";
  ASSERT_EQ(kill(helper, SIGKILL), 0);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  // The helper's end may be reaped by the watch or by the restart, which
  // then counts it among the processes it ended.
  std::vector<std::string> seen = texts_without_fixture();
  std::erase(seen, "Ended processes left by the job server: 1");
  EXPECT_EQ(seen, (std::vector<std::string>{"Starting job service", "Job server terminated, error 3",
                                            "Stopping job service", "Starting job service", "Job server terminated"}));
}

}  // namespace
