// SPDX-License-Identifier: MIT
#include <errno.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;  // "{work}" and "{fixture}" stand for the case's paths
  const char* message;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

const std::string too_long(1024, 'p');

const CommandLineCase command_line_cases[] = {
    {"NoArguments", {}, "Missing required parameter --server-count"},
    {"OnlyTheFirstMissingValueIsReported",
     {"--workarea", "{work}", "--executable", "{fixture}"},
     "Missing required parameter --server-count"},
    {"WorkAreaMissing", {"--server-count", "3", "--executable", "{fixture}"}, "Missing required parameter --workarea"},
    {"ExecutableMissing", {"--server-count", "3", "--workarea", "{work}"}, "Missing required parameter --executable"},
    {"EmptyValue",
     {"--workarea", "", "--server-count", "3", "--executable", "{fixture}"},
     "Missing required parameter --workarea"},
    {"OptionNameTakenAsValue",
     {"--workarea", "--server-count", "3", "--executable", "{fixture}"},
     "Unknown command line option 3"},
    {"UnknownOption",
     {"--workarea", "{work}", "--server-count", "3", "--executable", "{fixture}", "--daemonize"},
     "Unknown command line option --daemonize"},
    {"ExecutableLast",
     {"--workarea", "{work}", "--server-count", "3", "--executable"},
     "Expected the executable after --executable"},
    {"WorkAreaLast",
     {"--server-count", "3", "--executable", "{fixture}", "--workarea"},
     "Missing work area after --workarea"},
    {"ServerCountLast",
     {"--workarea", "{work}", "--executable", "{fixture}", "--server-count"},
     "Missing server count after --server-count"},
    {"WorkAreaTooLong",
     {"--workarea", too_long, "--bogus", "--server-count", "3", "--executable", "{fixture}"},
     "Work area path too long"},
    {"ExecutableTooLong", {"--executable", too_long, "--workarea"}, "Executable path too long"},
};

// "{work}" and "{fixture}" in a case's arguments stand for the case's paths.
class CommandLineRun : public SupervisorCase {
 protected:
  std::vector<std::string> substitute(const std::vector<std::string>& arguments) const {
    std::vector<std::string> result;
    for (std::string argument : arguments) {
      if (argument == "{work}") argument = work_area();
      if (argument == "{fixture}") argument = fixture_binary();
      result.push_back(argument);
    }
    return result;
  }
};

class CommandLineErrors : public CommandLineRun, public ::testing::WithParamInterface<CommandLineCase> {};

// Nothing else happens before the command line is checked: no panic file is
// read and no job server is started.
TEST_P(CommandLineErrors, OneCriticalMessageAndStatus4) {
  make_file("panic.txt", "must stay unread\n");
  Launch run;
  run.arguments = substitute(GetParam().arguments);
  run.script = "ready\npause";
  LAUNCH(run);
  EXPECT_EQ(finish(), 4);
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(texts());
  EXPECT_EQ(messages[0].text, GetParam().message);
  EXPECT_EQ(messages[0].priority, LOG_CRIT);
  EXPECT_TRUE(exists(path("panic.txt")));
  EXPECT_FALSE(exists(path("fixture.starts")));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineErrors, ::testing::ValuesIn(command_line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// "--help" and "--version" answer on standard output wherever they stand,
// even beside a mistake, and start nothing: no log, no panic file read.
struct AnswerCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* begins;  // the start of the standard output
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const AnswerCase answer_cases[] = {
    {"HelpAlone", {"--help"}, "Usage: brisklet-supervisor --executable PATH"},
    {"HelpAfterAMistake", {"--daemonize", "--help"}, "Usage: brisklet-supervisor --executable PATH"},
    {"HelpOnAValidLine",
     {"--workarea", "{work}", "--server-count", "3", "--executable", "{fixture}", "--help"},
     "Usage: brisklet-supervisor --executable PATH"},
    {"HelpBeforeVersion", {"--version", "--help"}, "Usage: brisklet-supervisor --executable PATH"},
    // An option's name taken as the value of another: read the other way,
    // "--help" would be the value and the line would empty the directory
    // "--executable" and start a job server.
    {"HelpAfterAnOptionNameTakenAsAValue",
     {"--workarea", "--executable", "--help", "--server-count", "3", "--executable", "{fixture}"},
     "Usage: brisklet-supervisor --executable PATH"},
    {"Version", {"--version"}, "brisklet-supervisor (brisklet) " BRISKLET_VERSION "\n"},
    {"VersionBeforeAMissingValue",
     {"--version", "--workarea"},
     "brisklet-supervisor (brisklet) " BRISKLET_VERSION "\n"},
};

class Answers : public CommandLineRun, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, OnStandardOutputWithStatus0AndNothingStarted) {
  make_file("panic.txt", "must stay unread\n");
  make_directory("--executable");
  make_file("--executable/keep.txt", "must survive\n");
  Launch run;
  run.arguments = substitute(GetParam().arguments);
  run.script = "ready\npause";
  run.output_expected = true;
  LAUNCH(run);
  // A supervisor that took the line for a run is stopped at once, so that
  // the case fails on what it did rather than at its deadline.
  ASSERT_TRUE(wait_until([&] { return supervisor_exited || !messages.empty(); }));
  if (!supervisor_exited) send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(standard_output.rfind(GetParam().begins, 0), 0u) << standard_output;
  EXPECT_EQ(standard_error, "");
  EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(texts());
  EXPECT_TRUE(exists(path("panic.txt")));
  EXPECT_TRUE(exists(path("--executable/keep.txt")));
  EXPECT_FALSE(exists(path("fixture.starts")));
}

INSTANTIATE_TEST_SUITE_P(Cases, Answers, ::testing::ValuesIn(answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The usage names every option the supervisor takes, so that it cannot fall
// behind the parser.
TEST_F(Answers, UsageNamesEveryOption) {
  Launch run;
  run.arguments = {"--help"};
  run.output_expected = true;
  LAUNCH(run);
  EXPECT_EQ(finish(), 0);
  for (const char* option : {"--executable", "--workarea", "--server-count", "--loopback-only", "--metrics-file",
                             "--log-stderr", "--help", "--version", "brisklet-supervisor(8)", "com.vantorel.brisklet"})
    EXPECT_NE(standard_output.find(option), std::string::npos) << option;
}

// A bad command line is logged as ever; a person at a terminal also reads it
// with a hint, and "--log-stderr" anywhere on the line prints it as a log line.
struct ExplainCase {
  const char* name;
  std::vector<std::string> arguments;
  bool terminal;
  const char* standard_error;
};

void PrintTo(const ExplainCase& c, std::ostream* os) { *os << c.name; }

const ExplainCase explain_cases[] = {
    {"PipeStaysSilent", {"--daemonize"}, false, ""},
    {"TerminalGetsMessageAndHint",
     {"--daemonize"},
     true,
     "brisklet-supervisor: Unknown command line option --daemonize\nTry 'brisklet-supervisor --help' for the usage.\n"},
    {"TerminalWithoutArguments",
     {},
     true,
     "brisklet-supervisor: Missing required parameter --server-count\n"
     "Try 'brisklet-supervisor --help' for the usage.\n"},
    {"LogStderrBeforeTheMistake",
     {"--log-stderr", "--workarea"},
     false,
     "<2>com.vantorel.brisklet: Missing work area after --workarea\n"},
    {"LogStderrAfterTheMistake",
     {"--daemonize", "--log-stderr"},
     false,
     "<2>com.vantorel.brisklet: Unknown command line option --daemonize\n"},
    {"LogStderrAtATerminalPrintsTheMessageOnce",
     {"--daemonize", "--log-stderr"},
     true,
     "<2>com.vantorel.brisklet: Unknown command line option --daemonize\nTry 'brisklet-supervisor --help' for the "
     "usage.\n"},
    {"ValueIsNoOption", {"--workarea", "--log-stderr"}, false, ""},
};

class Explained : public SupervisorCase, public ::testing::WithParamInterface<ExplainCase> {};

TEST_P(Explained, OnStandardErrorBesidesTheLog) {
  Launch run;
  run.arguments = GetParam().arguments;
  run.stderr_terminal = GetParam().terminal;
  run.output_expected = true;
  LAUNCH(run);
  EXPECT_EQ(finish(), 4);
  EXPECT_EQ(standard_error, GetParam().standard_error);
  EXPECT_EQ(standard_output, "");
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(texts());
  EXPECT_EQ(messages[0].priority, LOG_CRIT);
}

INSTANTIATE_TEST_SUITE_P(Cases, Explained, ::testing::ValuesIn(explain_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class StartUp : public SupervisorCase {};

TEST_F(StartUp, CurrentDirectoryTooLongForItsBufferGivesStatus1) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  run.working_directory = deep_directory(directory, 1100);
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(texts());
  EXPECT_EQ(messages[0].text, "Cannot get current directory, error Numerical result out of range(34)");
  EXPECT_EQ(messages[0].priority, LOG_CRIT);
}

TEST_F(StartUp, FailedFirstStartGivesStatus1) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  // Room for the standard streams, the work area's lock, the descriptor that
  // reads SIGCHLD and one more: the first pipe cannot be made.
  run.open_file_limit = 6;
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(texts(), std::vector<std::string>{"Cannot start job service, error pipe wait failed(24)"});
  EXPECT_FALSE(exists(path("fixture.starts")));
}

// The longest work area path is taken whole: the cleanup names it in full.
TEST_F(StartUp, LongestWorkAreaPathIsTakenWhole) {
  std::string work = deep_directory(directory, 1000);
  work += "/" + std::string(1023 - work.size() - 1, 'w');
  ASSERT_EQ(work.size(), 1023u);
  Launch run;
  run.arguments = {"--workarea", work, "--server-count", "3", "--executable", fixture_binary()};
  run.script = "ready\npause";
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].text, "Cannot open " + work + ", error No such file or directory(2)");
}

}  // namespace
