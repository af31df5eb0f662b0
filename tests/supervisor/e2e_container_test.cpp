// SPDX-License-Identifier: MIT
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

// The lines of `text` that come from the supervisor itself, without the
// identity that the system log puts before each on standard error.
std::vector<std::string> supervisor_lines(const std::string& text, const std::string& identity) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.rfind(identity, 0) != 0) {
      lines.push_back("without identity: " + line);
      continue;
    }
    std::string message = line.substr(identity.size());
    if (!is_fixture_line(message)) lines.push_back(message);
  }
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

class InAContainer : public SupervisorCase {};

// As a container's entry point: PID 1 of its own PID namespace, no /dev/log.
// With "--log-stderr" nothing it logs is lost: its own messages and the job
// server's error lines arrive on its standard error; the job server is
// restarted; the runtime's SIGTERM stops it with status 0.
TEST_F(InAContainer, Pid1WithoutSystemLogReportsOnStandardError) {
  Launch run;
  run.arguments = standard_arguments();
  run.arguments.push_back("--log-stderr");
  run.script = "ready\nsay a line of the job server's error output\\n\nexit 3\n--\nready\npause";
  run.pid_namespace = true;
  run.no_system_log = true;
  run.output_expected = true;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_error_output("fixture ready start=2")) << standard_error;
  EXPECT_EQ(innermost_pid(supervisor), "1");
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> expected = {"Starting job service",           "a line of the job server's error output",
                                       "Job server terminated, error 3", "Stopping job service",
                                       "Starting job service",           "Job server terminated"};
  EXPECT_EQ(supervisor_lines(standard_error, "com.vantorel.brisklet: "), expected) << standard_error;
  EXPECT_EQ(standard_output, "");
  EXPECT_TRUE(messages.empty()) << "a message reached the test's log socket";
}

// Standard error is a copy: with a system log at hand every message still
// goes there too, the same texts in the same order.
TEST_F(InAContainer, LogStderrKeepsTheSystemLog) {
  Launch run;
  run.arguments = standard_arguments();
  run.arguments.insert(run.arguments.begin(), "--log-stderr");
  run.script = "ready\nsay an error line\\n\nexit 3\n--\nready\npause";
  run.output_expected = true;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> logged;
  for (const std::string& text : texts())
    if (!is_fixture_line(text)) logged.push_back(text);
  EXPECT_EQ(supervisor_lines(standard_error, "com.vantorel.brisklet: "), logged);
  EXPECT_EQ(logged.size(), 6u) << ::testing::PrintToString(logged);
}

}  // namespace
