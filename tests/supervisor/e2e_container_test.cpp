// SPDX-License-Identifier: MIT
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

constexpr char IDENTITY[] = "com.vantorel.brisklet";

// A line of standard error taken apart: "<N>ORIGIN: TEXT".
struct ErrorLine {
  int priority = -1;  // -1: the line has no such form
  std::string origin;
  std::string text;
};

std::vector<ErrorLine> error_lines(const std::string& output) {
  std::vector<ErrorLine> lines;
  std::istringstream stream(output);
  std::string line;
  while (std::getline(stream, line)) {
    ErrorLine parsed;
    size_t colon = line.find(": ");
    if (line.size() > 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>' &&
        colon != std::string::npos) {
      parsed.priority = line[1] - '0';
      parsed.origin = line.substr(3, colon - 3);
      parsed.text = line.substr(colon + 2);
    } else {
      parsed.text = line;
    }
    lines.push_back(parsed);
  }
  return lines;
}

std::string repeated(const std::string& text, size_t count) {
  std::string result;
  for (size_t i = 0; i < count; ++i) result += text;
  return result;
}

// The lines of standard error as they were written, without the fixture's own.
std::vector<std::string> lines_without_fixture(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  std::string line;
  while (std::getline(stream, line))
    if (line.rfind("<3>job server: fixture ", 0) != 0) lines.push_back(line);
  return lines;
}

// The PID of `pid` in the innermost PID namespace it belongs to.
std::string innermost_pid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    return line.substr(line.find_last_of(" \t") + 1);
  }
  return "";
}

class InAContainer : public SupervisorCase, public ::testing::WithParamInterface<bool> {};

// As a container's entry point: PID 1 of its own PID namespace, no /dev/log.
// Nothing it logs is lost, whether "--log-stderr" asks for standard error or
// not: its own messages and the lines of the job server (the panic file's
// too), told apart by their origin, arrive there with their priorities; the
// job server is restarted; the runtime's SIGTERM stops it with status 0.
TEST_P(InAContainer, Pid1WithoutSystemLogReportsOnStandardError) {
  make_file("panic.txt", "the last words of a job server\n");
  Launch run;
  run.arguments = standard_arguments();
  if (GetParam()) run.arguments.push_back("--log-stderr");
  // A line whose every byte is escaped fills the most room one line can.
  run.script =
      "ready\nsay a line of the job server's error output\\n\nrepeat 4000 \x01\nsay \\n\nexit 3\n--\nready\npause";
  run.pid_namespace = true;
  run.no_system_log = true;
  run.output_expected = true;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_error_output("fixture ready start=2")) << standard_error;
  EXPECT_EQ(innermost_pid(supervisor), "1");
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> expected = {"<3>job server: the last words of a job server",
                                       "<3>com.vantorel.brisklet: Starting job service",
                                       "<3>job server: a line of the job server's error output",
                                       "<3>job server: " + repeated("#001", 4000),
                                       "<2>com.vantorel.brisklet: Job server terminated, error 3",
                                       "<3>com.vantorel.brisklet: Stopping job service",
                                       "<3>com.vantorel.brisklet: Starting job service",
                                       "<3>com.vantorel.brisklet: Job server terminated"};
  EXPECT_EQ(lines_without_fixture(standard_error), expected) << standard_error;
  EXPECT_EQ(standard_output, "");
  EXPECT_TRUE(messages.empty()) << "a message reached the test's log socket";
}

INSTANTIATE_TEST_SUITE_P(LogStderr, InAContainer, ::testing::Bool());

// A supervisor refused at start-up says why on standard error, though no
// terminal and no system log is there to read it, and says it once.
struct RefusedCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* standard_error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase refused_cases[] = {
    {"UnknownOption", {"--daemonize"}, "<2>com.vantorel.brisklet: Unknown command line option --daemonize\n"},
    {"UnknownOptionWithLogStderr",
     {"--daemonize", "--log-stderr"},
     "<2>com.vantorel.brisklet: Unknown command line option --daemonize\n"},
    {"MissingValue", {"--workarea"}, "<2>com.vantorel.brisklet: Missing work area after --workarea\n"},
    {"WorkAreaIsTheRoot",
     {"--workarea", "/", "--server-count", "3", "--executable", "/bin/fixture-server"},
     "<2>com.vantorel.brisklet: Work area is the root directory\n"},
    {"ControlBytesShownEscaped",
     {"--da\x1b[2J\r\x7f"},
     "<2>com.vantorel.brisklet: Unknown command line option --da#033[2J#015#177\n"},
};

class RefusedWithoutSystemLog : public SupervisorCase, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedWithoutSystemLog, SaysWhyOnStandardError) {
  Launch run;
  run.arguments = GetParam().arguments;
  run.script = "ready\npause";
  run.working_directory = "/home/op";
  run.throwaway_root = true;
  run.throwaway_directories = {"/home/op"};
  run.no_system_log = true;
  run.output_expected = true;
  LAUNCH(run);
  ASSERT_TRUE(wait_until([&] { return supervisor_exited || standard_error.find("Starting") != std::string::npos; }));
  if (!supervisor_exited) send(SIGTERM);
  EXPECT_EQ(finish(), 4);
  EXPECT_EQ(standard_error, GetParam().standard_error);
  EXPECT_EQ(standard_output, "");
  EXPECT_TRUE(exists(seen_by_supervisor("/keep.txt")));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedWithoutSystemLog, ::testing::ValuesIn(refused_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class BesideASystemLog : public SupervisorCase {};

// Standard error is a copy: with a system log at hand every message still
// goes there too, the same texts, priorities and order; only standard error
// marks the job server's lines and escapes control bytes, while the system
// log keeps them as the job server wrote them.
TEST_F(BesideASystemLog, LogStderrKeepsTheSystemLog) {
  const std::string raw = "colour \x1b[31mred\x1b[0m, back\rover, bell\x07, delete\x7f, tab\there, caf\xc3\xa9";
  Launch run;
  run.arguments = standard_arguments();
  run.arguments.insert(run.arguments.begin(), "--log-stderr");
  run.script = "ready\nsay an error line\\n\nsay " + raw + "\\n\nexit 3\n--\nready\npause";
  run.output_expected = true;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  std::vector<ErrorLine> shown = error_lines(standard_error);
  ASSERT_EQ(shown.size(), messages.size()) << standard_error << ::testing::PrintToString(texts());
  std::vector<std::string> job_server_lines = {"an error line", raw};
  for (size_t i = 0; i < messages.size(); ++i) {
    const LogMessage& logged = messages[i];
    bool from_job_server =
        is_fixture_line(logged.text) || logged.text == job_server_lines[0] || logged.text == job_server_lines[1];
    EXPECT_EQ(shown[i].priority, logged.priority) << logged.text;
    EXPECT_EQ(shown[i].origin, from_job_server ? "job server" : IDENTITY) << logged.text;
    if (logged.text != raw) {
      EXPECT_EQ(shown[i].text, logged.text);
    }
  }
  std::vector<std::string> logged_texts = texts();
  EXPECT_NE(std::find(logged_texts.begin(), logged_texts.end(), raw), logged_texts.end())
      << ::testing::PrintToString(logged_texts);
  EXPECT_NE(standard_error.find("\n<3>job server: colour #033[31mred#033[0m, back#015over, bell#007, delete#177, "
                                "tab\there, caf\xc3\xa9\n"),
            std::string::npos)
      << standard_error;
  EXPECT_EQ(texts_without_fixture().size(), 7u) << ::testing::PrintToString(texts_without_fixture());
}

}  // namespace
