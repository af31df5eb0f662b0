// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "testsupport/signal_sets.h"

namespace {

std::string read_file(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return parts;
}

std::string link_target(const std::string& name) {
  std::error_code error;
  return std::filesystem::read_symlink(name, error).string();
}

pid_t number_after(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

std::set<std::string> descriptor_targets(pid_t pid) {
  std::set<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    targets.insert(link_target(entry.path().string()));
  return targets;
}

int access_mode(pid_t pid, int fd) {
  std::istringstream info(read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  std::string line;
  while (std::getline(info, line))
    if (line.rfind("flags:", 0) == 0) return static_cast<int>(std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE);
  return -1;
}

struct ContractCase {
  const char* name;
  std::vector<std::string> options;    // besides --workarea and --executable
  std::vector<std::string> passed_on;  // what follows the work area in the job server's argv
};

void PrintTo(const ContractCase& c, std::ostream* os) { *os << c.name; }

const ContractCase contract_cases[] = {
    {"Plain", {"--server-count", "3"}, {"--server-count", "3"}},
    {"LoopbackOnlyComesLast", {"--loopback-only", "--server-count", "3"}, {"--server-count", "3", "--loopback-only"}},
    {"ServerCountIsPassedAsText", {"--server-count", "a dozen or so"}, {"--server-count", "a dozen or so"}},
    {"LongServerCountIsCut", {"--server-count", std::string(40, '9')}, {"--server-count", std::string(31, '9')}},
};

class JobServerContract : public SupervisorCase, public ::testing::WithParamInterface<ContractCase> {};

// What the job server receives: the exact argument vector, the supervisor's
// environment unchanged, its working directory, a process group of its own,
// SIGPIPE and SIGHUP ignored, SIGTERM and SIGINT blocked, and exactly three
// descriptors: pipes whose other ends the supervisor holds, stdin never
// written or closed while it runs.
TEST_P(JobServerContract, ReceivesExactlyWhatTheSupervisorPromises) {
  Launch run;
  run.arguments = {"--workarea", path("ignored"), "--executable", fixture_binary()};
  run.arguments.insert(run.arguments.end(), GetParam().options.begin(), GetParam().options.end());
  run.arguments.insert(run.arguments.end(), {"--workarea", work_area()});  // the second value wins
  run.script = "ready\nstdin";
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready", &ready));
  pid_t job = number_after(ready, "pid=");
  ASSERT_GT(job, 0);

  std::vector<std::string> expected_arguments = {fixture_binary(), "--workarea", work_area()};
  expected_arguments.insert(expected_arguments.end(), GetParam().passed_on.begin(), GetParam().passed_on.end());
  std::string proc = "/proc/" + std::to_string(job);
  EXPECT_EQ(split_nul(read_file(proc + "/cmdline")), expected_arguments);
  EXPECT_EQ(split_nul(read_file(proc + "/environ")), environment());
  EXPECT_EQ(link_target(proc + "/exe"), std::filesystem::canonical(fixture_binary()).string());
  EXPECT_EQ(link_target(proc + "/cwd"), directory);
  EXPECT_EQ(getpgid(job), job);
  EXPECT_NE(getpgid(job), getpgid(supervisor));
  EXPECT_EQ(testsupport::status_signal_set(job, "SigBlk:"), testsupport::signal_set_of({SIGTERM, SIGINT}));
  EXPECT_EQ(testsupport::status_signal_set(job, "SigIgn:"), testsupport::signal_set_of({SIGPIPE, SIGHUP}));

  std::vector<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
    descriptors.push_back(entry.path().filename().string());
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
  std::set<std::string> supervisor_ends = descriptor_targets(supervisor);
  std::set<std::string> pipes;
  for (int fd = 0; fd < 3; ++fd) {
    std::string target = link_target(proc + "/fd/" + std::to_string(fd));
    EXPECT_EQ(target.rfind("pipe:", 0), 0u) << fd << " is " << target;
    EXPECT_EQ(supervisor_ends.count(target), 1u) << "the supervisor holds no end of " << target;
    pipes.insert(target);
  }
  EXPECT_EQ(pipes.size(), 3u);
  EXPECT_EQ(access_mode(job, 0), O_RDONLY);
  EXPECT_EQ(access_mode(job, 1), O_WRONLY);
  EXPECT_EQ(access_mode(job, 2), O_WRONLY);

  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(find_prefix("fixture stdin"), nullptr) << "the job server's standard input was written or closed";
  EXPECT_EQ(texts_without_fixture(), (std::vector<std::string>{"Starting job service", "Job server terminated"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, JobServerContract, ::testing::ValuesIn(contract_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutcomeCase {
  const char* name;
  const char* first_run;
  const char* message;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

const OutcomeCase outcome_cases[] = {
    {"ExitCode3", "exit 3", "Job server terminated, error 3"},
    {"ExitCode255", "exit 255", "Job server terminated, error 255"},
    {"NormalExit", "exit 0", "Job server terminated normally"},
    {"KilledWithSignal9", "signal 9", "Job server terminated due to signal 9"},
    {"Aborted", "signal 6", "Job server terminated due to signal 6"},
};

class JobServerOutcome : public SupervisorCase, public ::testing::WithParamInterface<OutcomeCase> {};

// Every end is logged and followed by a restart; SIGTERM then stops for good.
TEST_P(JobServerOutcome, IsLoggedAndRestarted) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = std::string(GetParam().first_run) + "\n--\nready\npause";
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> expected = {"Starting job service", GetParam().message, "Stopping job service",
                                       "Starting job service", "Job server terminated"};
  ASSERT_EQ(texts_without_fixture(), expected);
  std::vector<int> priorities;
  for (const LogMessage& message : messages)
    if (!is_fixture_line(message.text)) priorities.push_back(message.priority);
  EXPECT_EQ(priorities, (std::vector<int>{LOG_ERR, LOG_CRIT, LOG_ERR, LOG_ERR, LOG_ERR}));
}

INSTANTIATE_TEST_SUITE_P(Cases, JobServerOutcome, ::testing::ValuesIn(outcome_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A parent that leaves SIGCHLD ignored would have the kernel reap the job
// server unseen. The job server's end is still reported with its exit code,
// and the job server itself does not inherit the ignored SIGCHLD.
class InheritedSignalState : public SupervisorCase {};

TEST_F(InheritedSignalState, IgnoredSigchldLosesNoExitCode) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\nawait-usr1\nexit 3\n--\nready\npause";
  run.ignore_sigchld = true;
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  ASSERT_TRUE(wait_for_message("fixture awaiting SIGUSR1"));
  pid_t job = number_after(ready, "pid=");
  ASSERT_GT(job, 0);
  EXPECT_EQ(testsupport::status_signal_set(job, "SigIgn:"), testsupport::signal_set_of({SIGPIPE, SIGHUP}));
  ASSERT_EQ(kill(job, SIGUSR1), 0) << "the job server is gone";

  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Starting job service", "Job server terminated, error 3", "Stopping job service",
                                      "Starting job service", "Job server terminated"}));
}

// A deploy that swaps directories renames the one the supervisor runs in;
// the next job server still starts there, whatever its name is now.
class WorkingDirectory : public SupervisorCase {};

TEST_F(WorkingDirectory, RenamedWhileTheJobServerRunsIsFollowedByTheRestart) {
  make_directory("app");
  Launch run;
  run.arguments = standard_arguments();
  run.working_directory = path("app");
  run.script = "ready\nawait-usr1\nexit 3\n--\nready\npause";
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));
  ASSERT_TRUE(wait_for_message("fixture awaiting SIGUSR1"));
  ASSERT_EQ(rename(path("app").c_str(), path("app.old").c_str()), 0);
  pid_t job = number_after(ready, "pid=");
  ASSERT_GT(job, 0);
  ASSERT_EQ(kill(job, SIGUSR1), 0) << "the job server is gone";

  // The start count lives in the working directory: start 2 ran where start
  // 1 did.
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2", &ready));
  pid_t second = number_after(ready, "pid=");
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(second) + "/cwd", error).string(), path("app.old"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture(),
            (std::vector<std::string>{"Starting job service", "Job server terminated, error 3", "Stopping job service",
                                      "Starting job service", "Job server terminated"}));
}

struct UnstartableCase {
  const char* name;
  const char* executable;  // relative to the case directory, or absolute
  int error;
};

void PrintTo(const UnstartableCase& c, std::ostream* os) { *os << c.name; }

const UnstartableCase unstartable_cases[] = {
    {"Missing", "/nonexistent/job-server", 2},
    {"Directory", "work", 13},
    {"NotExecutable", "plain-file", 13},
};

class UnstartableJobServer : public SupervisorCase, public ::testing::WithParamInterface<UnstartableCase> {};

// The fork succeeded, so the start is logged; the exec failure is reported,
// nothing is restarted, and the init system sees a failure.
TEST_P(UnstartableJobServer, IsReportedOnceAndEndsWithStatus1) {
  make_file("plain-file", "not a program\n", 0644);
  std::string executable = GetParam().executable;
  if (executable[0] != '/') executable = path(executable);
  Launch run;
  run.arguments = {"--workarea", work_area(), "--server-count", "3", "--executable", executable};
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  ASSERT_EQ(texts(),
            (std::vector<std::string>{"Starting job service",
                                      "Failure starting job service, error " + std::to_string(GetParam().error),
                                      "Job server terminated"}));
  EXPECT_EQ(messages[1].priority, LOG_CRIT);
  EXPECT_EQ(messages[2].priority, LOG_ERR);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnstartableJobServer, ::testing::ValuesIn(unstartable_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class RestartLimit : public SupervisorCase {};

std::vector<std::string> restart_sequence(const std::string& end, const std::string& partial) {
  std::vector<std::string> expected = {"Starting job service"};
  for (int restart = 1; restart <= 6; ++restart) {
    expected.push_back(end);
    expected.push_back("Stopping job service");
    if (!partial.empty()) expected.push_back("Partial error message: " + partial);
    expected.push_back(restart < 6 ? "Starting job service" : "Job service failing too frequently");
  }
  return expected;
}

TEST_F(RestartLimit, SixStartsThenGivesUpWithStatus1) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "exit 3";
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(texts(), restart_sequence("Job server terminated, error 3", ""));
  EXPECT_EQ(messages.back().priority, LOG_CRIT);
  EXPECT_EQ(read_file(path("fixture.starts")).size(), 6u);
}

// A crashing program's last line often lacks its newline; it is logged
// before the next start and before giving up.
TEST_F(RestartLimit, LastWordsOfEveryRunAreKept) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "say last words without a newline\nsignal 9";
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(texts(), restart_sequence("Job server terminated due to signal 9", "last words without a newline"));
  const LogMessage* partial = find_prefix("Partial error message: ");
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->priority, LOG_CRIT);
}

class StopSignal : public SupervisorCase, public ::testing::WithParamInterface<int> {};

// The whole process group goes, a grandchild included, and the unfinished
// line that was pending is logged before the supervisor ends with status 0.
TEST_P(StopSignal, StopsTheWholeGroupAndFlushesThePendingLine) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\ngrandchild\nsay an unfinished line\ndrain\nmark line-read\npause";
  LAUNCH(run);
  std::string grandchild_line;
  ASSERT_TRUE(wait_for_prefix("fixture grandchild pid=", &grandchild_line));
  pid_t grandchild = number_after(grandchild_line, "pid=");
  ASSERT_TRUE(wait_until([&] { return exists(path("line-read")); }));
  ASSERT_EQ(kill(grandchild, 0), 0);
  send(GetParam());
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(kill(grandchild, 0), -1) << "the grandchild survived";
  ASSERT_EQ(texts_without_fixture(), (std::vector<std::string>{"Starting job service", "Job server terminated",
                                                               "Ended processes left by the job server: 1",
                                                               "Partial error message: an unfinished line"}));
  EXPECT_EQ(messages.back().priority, LOG_CRIT);
  const LogMessage* ended = find_prefix("Ended processes left by the job server: ");
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->priority, LOG_INFO);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint"); });

class ErrorOutput : public SupervisorCase {};

// Lines split across reads come out whole, NUL ends a line like a newline,
// and a 5,000-byte line loses its first 4,096-byte block with a message.
TEST_F(ErrorOutput, BecomesOneMessagePerLine) {
  Launch run;
  run.arguments = standard_arguments();
  run.script =
      "say first half, \n"
      "drain\n"
      "say second half\\n\n"
      "say ended by a nul\\0and by a newline\\n\n"
      "say %s is no format\\n\n"
      "repeat 5000 x\n"
      "say \\n\n"
      "say after the long one\\n\n"
      "mark written\n"
      "pause";
  LAUNCH(run);
  ASSERT_TRUE(wait_for_message("after the long one"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> expected = {
      "Starting job service", "first half, second half", "ended by a nul",
      "and by a newline",     "%s is no format",         "log message too long, discarding a block of it",
      std::string(904, 'x'),  "after the long one",      "Job server terminated"};
  ASSERT_EQ(texts(), expected);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(messages[i].priority, i == 5 ? LOG_CRIT : LOG_ERR) << i;
}

struct Logged {
  int priority;
  std::string text;
  bool operator==(const Logged& other) const { return priority == other.priority && text == other.text; }
};

void PrintTo(const Logged& m, std::ostream* os) {
  *os << (m.priority == LOG_CRIT ? "CRIT " : m.priority == LOG_ERR ? "ERR " : "? ");
  if (m.text.size() > 40)
    *os << m.text.substr(0, 20) << "...(" << m.text.size() << " bytes)";
  else
    *os << '"' << m.text << '"';
}

Logged line(const std::string& text) { return {LOG_ERR, text}; }
Logged partial(const std::string& text) { return {LOG_CRIT, "Partial error message: " + text}; }
const Logged block_dropped = {LOG_CRIT, "log message too long, discarding a block of it"};

// A fixture step that writes `bytes` in one write.
std::string say_step(const std::string& bytes) {
  std::string step = "say ";
  for (char c : bytes) {
    if (c == '\n')
      step += "\\n";
    else if (c == '\0')
      step += "\\0";
    else if (c == '\\')
      step += "\\\\";
    else
      step += c;
  }
  return step;
}

std::string numbered_lines(int count) {
  std::string text;
  for (int number = 1; number <= count; ++number) text += "line " + std::to_string(number) + "\n";
  return text;
}

std::vector<Logged> numbered_messages(int count) {
  std::vector<Logged> expected;
  for (int number = 1; number <= count; ++number) expected.push_back(line("line " + std::to_string(number)));
  return expected;
}

struct ChunkCase {
  const char* name;
  std::string bytes;             // fewer than 64 KiB, written at once
  std::vector<Logged> expected;  // in order, as the bytes are read
  std::string tail;              // the unfinished line flushed at the end, if any
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

using namespace std::string_literals;

const ChunkCase chunk_cases[] = {
    {"LongLinesAroundTheBlockSize",
     std::string(4095, 'a') + "\n" + std::string(4096, 'b') + "\n" + std::string(4097, 'c') + "\n" +
         std::string(8192, 'd') + "\n" + std::string(9000, 'e') + "\n" + "unterminated tail",
     {line(std::string(4095, 'a')), block_dropped, line(""), block_dropped, line("c"), block_dropped, block_dropped,
      line(""), block_dropped, block_dropped, line(std::string(808, 'e'))},
     "unterminated tail"},
    // The terminator after a line that ends a block begins the next block,
    // where it ends an empty line; inside a block a NUL right behind another
    // terminator ends nothing. A last block without a terminator is dropped
    // as soon as it is full, not at the end.
    {"TerminatorsAtABlockBoundary",
     std::string(4095, 'n') + "\0\n"s + "y\0\0z\n"s + std::string(4096, 'w'),
     {line(std::string(4095, 'n')), line(""), line("y"), line("z"), block_dropped},
     ""},
    // Both terminators lie inside the first block, so the second ends nothing.
    {"TwoTerminatorsEndingABlock",
     std::string(4094, 'm') + "\n\nafter\n",
     {line(std::string(4094, 'm')), line("after")},
     ""},
    {"ShortLinesStraddlingBlocks", numbered_lines(1500), numbered_messages(1500), ""},
};

class ErrorChunk : public SupervisorCase, public ::testing::WithParamInterface<ChunkCase> {};

// One large read of error output gives the messages that reads of the line
// buffer's room would give: the same bytes in the panic file, which is read
// that way, serve as the reference in the same run.
TEST_P(ErrorChunk, GivesTheMessagesOfBlockSizedReads) {
  const ChunkCase& c = GetParam();
  ASSERT_LT(c.bytes.size(), 65536u);
  make_file("panic.txt", c.bytes);
  Launch run;
  run.arguments = standard_arguments();
  run.script = say_step(c.bytes) + "\ndrain\nmark chunk-read\npause";
  LAUNCH(run);
  ASSERT_TRUE(wait_until([&] { return exists(path("chunk-read")); }));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);

  std::vector<Logged> from_panic_file;
  std::vector<Logged> from_error_output;
  bool started = false;
  for (const LogMessage& message : messages) {
    if (message.text == "Starting job service" && !started) {
      started = true;
    } else if (!is_fixture_line(message.text)) {
      (started ? from_error_output : from_panic_file).push_back({message.priority, message.text});
    }
  }
  ASSERT_TRUE(started);
  std::vector<Logged> expected = c.expected;
  if (!c.tail.empty()) expected.push_back(partial(c.tail));
  EXPECT_EQ(from_panic_file, expected);
  // The job server's unfinished line is flushed once it is stopped.
  expected = c.expected;
  expected.push_back({LOG_ERR, "Job server terminated"});
  if (!c.tail.empty()) expected.push_back(partial(c.tail));
  EXPECT_EQ(from_error_output, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorChunk, ::testing::ValuesIn(chunk_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The example job server, run as an operator would: told to crash, it is
// restarted until the supervisor gives up, and what it left in "panic.txt"
// is reported at the next start-up.
class ExampleServer : public SupervisorCase {};

TEST_F(ExampleServer, CrashesUntilTheSupervisorGivesUp) {
  make_file("crash", "");
  Launch run;
  run.arguments = {"--workarea", work_area(), "--server-count", "2", "--executable", BRISKLET_EXAMPLE_SERVER_PATH};
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(messages.back().text, "Job service failing too frequently");
  EXPECT_NE(find_prefix("example server "), nullptr);
  EXPECT_NE(find_prefix("Partial error message: example server: crash requested, aborting"), nullptr);
  EXPECT_NE(find_prefix("Job server terminated due to signal 6"), nullptr);
  EXPECT_TRUE(exists(path("panic.txt")));
}

}  // namespace
