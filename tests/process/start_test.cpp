// SPDX-License-Identifier: MIT
// Starting the child: what the executed program receives, the start-failure
// report of a child that cannot exec, and starts that fail in the parent.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "machine_test_base.h"
#include "testsupport/signal_sets.h"
#include "testsupport/syscall_filter.h"

using namespace brisklet_internal;

namespace process_test {
namespace {

using StartTest = MachineTest;

// A file that exists but may not be executed.
class PlainFile {
 public:
  PlainFile() {
    char name[] = "/tmp/brisklet-process-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~PlainFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct StartErrorCase {
  const char* name;
  std::string executable;
  const char* working_directory;
  int error;
};

TEST_F(StartTest, ChildThatCannotExecReportsTheErrorAndDeliversNoOutput) {
  PlainFile plain;
  const StartErrorCase cases[] = {
      {"missing executable", "/nonexistent/brisklet-fixture", nullptr, ENOENT},
      {"executable without permission", plain.path(), nullptr, EACCES},
      {"missing working directory", "", "/nonexistent/brisklet-directory", ENOENT},
      {"working directory is a file", "", plain.path().c_str(), ENOTDIR},
  };
  for (const StartErrorCase& c : cases) {
    for (bool in_loop : modes) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode_name(in_loop));
      Harness harness;
      Script script;
      script.executable = c.executable;
      script.working_directory = c.working_directory;
      // Were the program executed after all, it would say so.
      script.commands = {"out:executed"};
      ASSERT_TRUE(harness.run(script, in_loop));
      const ChildRun& run = harness.runs[0];
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
      ASSERT_EQ(run.outcomes.size(), 1u);
      EXPECT_EQ(static_cast<int>(run.outcomes[0].kind), static_cast<int>(OutcomeKind::start_error));
      EXPECT_EQ(run.outcomes[0].value, c.error);
      EXPECT_EQ(run.events.back().kind, Event::end);
      EXPECT_EQ(harness.machine.state & (PM_RUNNING | PM_REPORT_PENDING | PM_REGISTRATION_BITS), 0u);
    }
  }
}

// With a first read too small to hold it, the report reaches the data
// callback as it was written, and the child's exit status shows.
TEST_F(StartTest, ReportIsTheMarkerTheNumberANewlineAndANul) {
  Harness harness;
  Script script;
  script.executable = "/nonexistent/brisklet-fixture";
  script.stderr_size = 39;
  ASSERT_TRUE(harness.run(script, true));
  const ChildRun& run = harness.runs[0];
  EXPECT_EQ(run.err, start_failure_report(ENOENT));
  EXPECT_EQ(run.err.size(), 40u);
  ASSERT_EQ(run.outcomes.size(), 1u);
  EXPECT_EQ(static_cast<int>(run.outcomes[0].kind), static_cast<int>(OutcomeKind::exit_code));
  EXPECT_EQ(run.outcomes[0].value, PROCESS_START_FAILURE_EXIT_STATUS);
}

TEST_F(StartTest, ChildRunsInTheGivenWorkingDirectory) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  struct Case {
    const char* working_directory;
    std::string expected;
  } const cases[] = {{nullptr, here}, {"/", "/"}, {"/proc", "/proc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Harness harness;
    Script script;
    script.commands = {"pwd"};
    script.working_directory = c.working_directory;
    ASSERT_TRUE(harness.run(script, true));
    EXPECT_EQ(harness.runs[0].out, c.expected);
  }
}

// Parses the fixture's "fd target" lines.
std::map<int, std::string> descriptor_targets(const std::string& listing) {
  std::map<int, std::string> targets;
  std::istringstream lines(listing);
  int fd;
  std::string target;
  while (lines >> fd >> target) targets[fd] = target;
  return targets;
}

std::string pipe_target(ino_t inode) { return "pipe:[" + std::to_string(inode) + "]"; }

// The program's 0, 1 and 2 are the machine's pipes, and no other descriptor
// of the program leads to them (a stray write end would keep the parent from
// ever seeing the end of the output). Descriptors that the test process
// itself leaves inheritable are none of the machine's business.
bool holds_only_its_own_pipe_ends(const ChildRun& run) {
  std::map<int, std::string> targets = descriptor_targets(run.out);
  std::set<std::string> machine_pipes;
  for (ino_t inode : run.pipe_inodes) machine_pipes.insert(pipe_target(inode));
  bool sound = targets[0] == pipe_target(run.pipe_inodes[0]) && targets[1] == pipe_target(run.pipe_inodes[1]) &&
               targets[2] == pipe_target(run.pipe_inodes[2]);
  for (const auto& [fd, target] : targets) {
    if (fd > 2 && machine_pipes.count(target) != 0) sound = false;
  }
  return sound;
}

TEST_F(StartTest, ExecutedProgramHoldsNoPipeEndBeyondItsStandardDescriptors) {
  for (bool in_loop : modes) {
    SCOPED_TRACE(mode_name(in_loop));
    Harness harness;
    Script script;
    script.commands = {"fds"};
    ASSERT_TRUE(harness.run(script, in_loop));
    const ChildRun& run = harness.runs[0];
    EXPECT_TRUE(holds_only_its_own_pipe_ends(run)) << run.out;
  }
}

struct ClosedStandardCase {
  const char* name;
  std::vector<int> closed;
};

// Runs in a child of the test: closes `closed`, then runs a program that
// lists its descriptors and writes a line of error output.
bool starts_sound_with_closed(const std::vector<int>& closed, bool in_loop) {
  for (int fd : closed) close(fd);
  Harness harness;
  Script script;
  script.commands = {"fds", "err:last words\n"};
  if (!harness.run(script, in_loop) || harness.runs.size() != 1) return false;
  const ChildRun& run = harness.runs[0];
  return holds_only_its_own_pipe_ends(run) && run.err == "last words\n" && run.outcomes.size() == 1 &&
         run.outcomes[0].value == 0;
}

// A daemon may run with some of its own 0, 1 and 2 closed: the pipes then
// take those numbers, and the child's duplications must not trample each
// other or mark for closing at exec a number the program needs. With only 2
// closed, a pipe end the child holds at 2 is also the number it duplicates
// its error output onto.
TEST_F(StartTest, StartsWhenSomeOfTheParentsStandardDescriptorsAreClosed) {
  const ClosedStandardCase cases[] = {
      {"0, 1 and 2", {0, 1, 2}}, {"2 alone", {2}},    {"1 alone", {1}},
      {"0 alone", {0}},          {"1 and 2", {1, 2}}, {"0 and 2", {0, 2}},
  };
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const ClosedStandardCase& c : cases) {
    // Started before the loop, the pipes take the closed numbers; inside
    // it, the loop's own descriptor takes the first of them.
    for (bool in_loop : modes) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode_name(in_loop));
      EXPECT_EXIT(std::_Exit(starts_sound_with_closed(c.closed, in_loop) ? 0 : 1), ::testing::ExitedWithCode(0), "");
    }
  }
}

// Sets the soft descriptor limit so that exactly `free_count` more
// descriptors can be opened; returns the old limit.
// A start whose outcome shows in the machine and the failure alone: no
// callbacks, no buffers.
ProcessStartInfo start_without_callbacks(EventLoop* loop, char* const* arguments, char* const* environment) {
  return ProcessStartInfo{
      .loop = loop,
      .executable = fixture_path(),
      .arguments = arguments,
      .environment = environment,
      .working_directory = nullptr,
      .user_value = 0,
      .on_stdin_done = nullptr,
      .on_stdout_data = nullptr,
      .on_stderr_data = nullptr,
      .on_stdin_failure = nullptr,
      .on_stdout_failure = nullptr,
      .on_stderr_failure = nullptr,
      .on_termination = nullptr,
      .stdout_buffer = nullptr,
      .stderr_buffer = nullptr,
      .stdout_size = 0,
      .stderr_size = 0,
      .signal_mask = nullptr,
  };
}

rlimit allow_descriptors(int free_count) {
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlim_t limit = 0;
  for (int seen = 0;; ++limit) {
    if (fcntl(static_cast<int>(limit), F_GETFD) == -1) {
      if (seen == free_count) break;
      ++seen;
    }
  }
  rlimit lowered = old;
  lowered.rlim_cur = limit;
  setrlimit(RLIMIT_NOFILE, &lowered);
  return old;
}

TEST_F(StartTest, FailedPipeCreationLeavesNothingBehind) {
  for (int free_count = 0; free_count <= 5; ++free_count) {
    SCOPED_TRACE(std::to_string(free_count) + " descriptors free");
    ProcessMachine machine{};
    char* arguments[] = {const_cast<char*>(fixture_path()), nullptr};
    char* environment[] = {nullptr};
    ProcessStartInfo info = start_without_callbacks(nullptr, arguments, environment);
    Failure failure{};
    rlimit old = allow_descriptors(free_count);
    bool started = process_machine_start(&machine, &info, &failure);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(started);
    EXPECT_EQ(failure.kind, FAILURE_PIPE_WAIT);
    EXPECT_EQ(failure.system_error, EMFILE);
    EXPECT_EQ(machine.state, 0u);
    EXPECT_EQ(descriptor_count(), descriptors_before_);
  }
}

// A loop that refuses every registration (its epoll descriptor is not
// open): the start must take its child and its six descriptors back.
TEST_F(StartTest, FailedRegistrationKillsTheChildAndClosesEverything) {
  EventLoop refusing{};
  refusing.epoll_fd = -1;
  ProcessMachine machine{};
  char* arguments[] = {const_cast<char*>(fixture_path()), const_cast<char*>("pause"), nullptr};
  char* environment[] = {nullptr};
  ProcessStartInfo info = start_without_callbacks(&refusing, arguments, environment);
  Failure failure{};
  EXPECT_FALSE(process_machine_start(&machine, &info, &failure));
  EXPECT_EQ(failure.kind, FAILURE_MACHINE_CREATION);
  EXPECT_EQ(failure.system_error, EBADF);
  EXPECT_EQ(machine.state, 0u);
  EXPECT_EQ(refusing.active_count, 0);
  // TearDown checks that the child is gone and the descriptors are closed.
}

// The child is made with every signal blocked, in the caller's memory. The
// program must still start with the mask it was promised, and the caller must
// get its own mask back, whether the program was executed or not.
TEST_F(StartTest, ProgramGetsThePromisedMaskAndTheCallerKeepsItsOwn) {
  sigset_t given;
  sigemptyset(&given);
  sigaddset(&given, SIGUSR1);
  sigaddset(&given, SIGTERM);
  struct MaskCase {
    const char* name;
    const char* executable;
    const sigset_t* signal_mask;
    unsigned long long program_mask;
  };
  const MaskCase cases[] = {
      {"no mask given: the caller's", "/bin/sleep", nullptr, testsupport::signal_set_of({SIGUSR2})},
      {"a mask given", "/bin/sleep", &given, testsupport::signal_set_of({SIGUSR1, SIGTERM})},
      {"a program that cannot be executed", "/nonexistent/brisklet-fixture", &given, 0},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t caller, before, after;
    sigemptyset(&caller);
    sigaddset(&caller, SIGUSR2);
    sigprocmask(SIG_BLOCK, &caller, &before);
    sigprocmask(SIG_BLOCK, nullptr, &caller);
    ProcessMachine machine{};
    char* arguments[] = {const_cast<char*>(c.executable), const_cast<char*>("1000"), nullptr};
    char* environment[] = {nullptr};
    ProcessStartInfo info = start_without_callbacks(nullptr, arguments, environment);
    info.executable = c.executable;
    info.signal_mask = c.signal_mask;
    Failure failure{};
    bool started = process_machine_start(&machine, &info, &failure);
    sigprocmask(SIG_SETMASK, nullptr, &after);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(started);
    // The start returns once the child has exec'd or ended, so what /proc
    // shows is the program's own mask.
    if (c.program_mask != 0) {
      EXPECT_EQ(testsupport::status_signal_set(machine.pid, "SigBlk:"), c.program_mask);
    }
    for (int signal = 1; signal < NSIG; ++signal) {
      EXPECT_EQ(sigismember(&after, signal), sigismember(&caller, signal)) << "signal " << signal;
    }
    process_machine_stop(&machine);
    const IoHandle* pipes[] = {&machine.stdin_handle, &machine.stdout_handle, &machine.stderr_handle};
    for (const IoHandle* handle : pipes) close(handle->fd);
  }
}

#if defined(__x86_64__)
// Runs in a child of the test, where a filter makes every vfork fail with
// EAGAIN, as a process limit would. Whether the start failed as it should
// and gave the caller back its own mask and every descriptor.
bool fails_cleanly_without_a_child() {
  SyscallFilter filter;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, syscall_filter_init(&filter, __NR_vfork, -1, EAGAIN)) != 0)
    return false;
  sigset_t caller, after;
  sigemptyset(&caller);
  sigaddset(&caller, SIGUSR1);
  sigprocmask(SIG_SETMASK, &caller, nullptr);
  int descriptors = descriptor_count();
  ProcessMachine machine{};
  char* arguments[] = {const_cast<char*>(fixture_path()), nullptr};
  char* environment[] = {nullptr};
  ProcessStartInfo info = start_without_callbacks(nullptr, arguments, environment);
  Failure failure{};
  bool started = process_machine_start(&machine, &info, &failure);
  sigprocmask(SIG_SETMASK, nullptr, &after);
  bool same_mask = true;
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&after, signal) != sigismember(&caller, signal)) same_mask = false;
  return !started && failure.kind == FAILURE_CHILD_START && failure.system_error == EAGAIN && same_mask &&
         descriptor_count() == descriptors && (machine.state & (PM_RUNNING | PM_UNREAPED)) == 0;
}
#endif

// Every signal is blocked around the vfork; a start that cannot make the
// child at all must still give the caller its own mask back, or the caller
// would go on with every signal blocked, its stop signals included.
TEST_F(StartTest, ChildThatCannotBeMadeFailsTheStartAndRestoresTheCallersMask) {
#if defined(__x86_64__)
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(std::_Exit(fails_cleanly_without_a_child() ? 0 : 1), ::testing::ExitedWithCode(0), "");
#else
  GTEST_SKIP() << "the filter is written for x86-64 only";
#endif
}

TEST_F(StartTest, StartWithoutALoopRegistersNothing) {
  ProcessMachine machine{};
  char* arguments[] = {const_cast<char*>(fixture_path()), const_cast<char*>("pause"), nullptr};
  char* environment[] = {nullptr};
  ProcessStartInfo info = start_without_callbacks(nullptr, arguments, environment);
  Failure failure{};
  ASSERT_TRUE(process_machine_start(&machine, &info, &failure));
  uint32_t watched = pidfds_available() ? PM_EXIT_WATCHED : 0u;
  EXPECT_EQ(machine.state, PM_RUNNING | PM_UNREAPED | watched);
  EXPECT_GT(machine.pid, 0);
  if (watched != 0) {
    EXPECT_GE(machine.exit_handle.fd, 0);
    EXPECT_EQ(machine.exit_handle.request, IO_REQ_WAITED) << "a wait that registration does not start";
    EXPECT_EQ(fcntl(machine.exit_handle.fd, F_GETFD), FD_CLOEXEC);
  } else {
    EXPECT_EQ(machine.exit_handle.fd, -1);
  }
  const IoHandle* pipes[] = {&machine.stdin_handle, &machine.stdout_handle, &machine.stderr_handle};
  for (const IoHandle* handle : pipes) {
    EXPECT_GE(handle->fd, 0);
    EXPECT_EQ(handle->flags, IO_POLLABLE);
    EXPECT_EQ(handle->context, &machine);
    int status_flags = fcntl(handle->fd, F_GETFL);
    EXPECT_NE(status_flags & O_NONBLOCK, 0) << "the parent's ends are non-blocking";
    EXPECT_EQ(fcntl(handle->fd, F_GETFD), FD_CLOEXEC) << "and close-on-exec";
  }
  EXPECT_EQ(machine.stdin_handle.request, 0u);
  EXPECT_EQ(machine.stdout_handle.request, IO_REQ_READ | IO_REQ_PARTIAL | IO_REQ_DEFER);
  EXPECT_EQ(machine.stderr_handle.request, IO_REQ_READ | IO_REQ_PARTIAL | IO_REQ_DEFER);
  // Nothing is registered, so the stop only kills and reaps (and lets go of
  // the pidfd, which is the machine's): the pipes are still the caller's to
  // close.
  process_machine_stop(&machine);
  EXPECT_EQ(machine.state, 0u);
  for (const IoHandle* handle : pipes) close(handle->fd);
}

}  // namespace
}  // namespace process_test
