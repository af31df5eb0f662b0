// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "supervisor/command_line.h"

namespace {

// Checks in the test process how the supervisor's command line is parsed, scanned for requests and
// answered. Two tables feed two parameterised tests, which build an argv from strings they own,
// with a program name in front and a null pointer behind. A parse case then compares the reported
// problem or the option values, a scan case three flags. The remaining tests hand a descriptor to
// the writing functions and read back through a pipe what came out, or use a device that refuses
// writes.
struct ParseCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program name
  bool accepted = false;
  CommandLineError error = {};  // when refused
  std::string offending = "";   // the argument of an unknown option
  // Expected values, compared only for an accepted line. Rows fill the fields by position, so a
  // refused row can stop after its error and leave these at their defaults.
  std::string work_area = "", server_count = "", executable = "";
  bool loopback_only = false;
  // Stands last with a default, so that rows which do not mention it expect an empty path.
  std::string metrics_file = "";
};

// GoogleTest finds this overload through the namespace of the type and prints the case's name in
// place of the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Both strings have to be defined above the table: objects of one file are initialised in order of
// definition, and the rows copy them.
const std::string long_path(1024, 'p');     // one character too many
const std::string longest_path(1023, 'p');  // fits exactly

// An option that takes a value takes the next argument whatever it looks like: in
// OptionNameAsValueThenNumber "--workarea" takes "--server-count", so "5" stands where an option
// is due and is the one reported. Missing parameters are reported in the order server count, work
// area, executable, and only when the arguments themselves gave no error. An overlong server count
// is cut to 31 characters, while an overlong path is refused on the spot, before a later "--bogus"
// is seen.
const ParseCase parse_cases[] = {
    {"AllValues",
     {"--workarea", "/w", "--server-count", "4", "--executable", "/x"},
     true,
     {},
     "",
     "/w",
     "4",
     "/x",
     false},
    {"AnyOrderWithLoopback",
     {"--loopback-only", "--executable", "/x", "--server-count", "4", "--workarea", "/w"},
     true,
     {},
     "",
     "/w",
     "4",
     "/x",
     true},
    {"LoopbackRepeated",
     {"--loopback-only", "--workarea", "/w", "--loopback-only", "--server-count", "4", "--executable", "/x"},
     true,
     {},
     "",
     "/w",
     "4",
     "/x",
     true},
    {"RepeatedOptionReplaces",
     {"--workarea", "/first", "--workarea", "/second", "--server-count", "4", "--executable", "/x"},
     true,
     {},
     "",
     "/second",
     "4",
     "/x",
     false},
    {"ValueLooksLikeAnOption",
     {"--workarea", "--executable", "--server-count", "4", "--executable", "/x"},
     true,
     {},
     "",
     "--executable",
     "4",
     "/x",
     false},
    {"ServerCountIsOpaque",
     {"--workarea", "/w", "--server-count", "many", "--executable", "/x"},
     true,
     {},
     "",
     "/w",
     "many",
     "/x",
     false},
    {"ServerCountCutTo31",
     {"--workarea", "/w", "--server-count", std::string(40, '7'), "--executable", "/x"},
     true,
     {},
     "",
     "/w",
     std::string(31, '7'),
     "/x",
     false},
    {"RequestsAreNoMistake",
     {"--help", "--workarea", "/w", "--version", "--server-count", "4", "--log-stderr", "--executable", "/x"},
     true,
     {},
     "",
     "/w",
     "4",
     "/x",
     false},
    {"LongestPathsFit",
     {"--workarea", longest_path, "--server-count", "1", "--executable", longest_path},
     true,
     {},
     "",
     longest_path,
     "1",
     longest_path,
     false},

    {"MetricsFile",
     {"--metrics-file", "/m/brisklet.prom", "--workarea", "/w", "--server-count", "4", "--executable", "/x"},
     true,
     {},
     "",
     "/w",
     "4",
     "/x",
     false,
     "/m/brisklet.prom"},
    // A unit passes an unset variable as an empty argument: no metrics file.
    {"EmptyMetricsFileReplacesEarlier",
     {"--metrics-file", "/m.prom", "--workarea", "/w", "--server-count", "4", "--executable", "/x", "--metrics-file",
      ""},
     true,
     {},
     "",
     "/w",
     "4",
     "/x",
     false,
     ""},
    {"MetricsFileValueLooksLikeAnOption",
     {"--metrics-file", "--help", "--workarea", "/w", "--server-count", "4", "--executable", "/x"},
     true,
     {},
     "",
     "/w",
     "4",
     "/x",
     false,
     "--help"},

    {"NoArguments", {}, false, COMMAND_LINE_SERVER_COUNT_REQUIRED},
    {"ServerCountReportedFirst", {"--workarea", "/w", "--executable", "/x"}, false, COMMAND_LINE_SERVER_COUNT_REQUIRED},
    {"WorkAreaBeforeExecutable", {"--server-count", "4"}, false, COMMAND_LINE_WORK_AREA_REQUIRED},
    {"ExecutableLast", {"--server-count", "4", "--workarea", "/w"}, false, COMMAND_LINE_EXECUTABLE_REQUIRED},
    {"EmptyValueLeavesItEmpty",
     {"--workarea", "", "--server-count", "4", "--executable", "/x"},
     false,
     COMMAND_LINE_WORK_AREA_REQUIRED},
    {"EmptyValueReplacesEarlier",
     {"--executable", "/x", "--workarea", "/w", "--server-count", "4", "--executable", ""},
     false,
     COMMAND_LINE_EXECUTABLE_REQUIRED},
    {"OptionNameAsValueThenNumber",
     {"--workarea", "--server-count", "5", "--executable", "/x"},
     false,
     COMMAND_LINE_UNKNOWN_OPTION,
     "5"},
    {"UnknownOption",
     {"--workarea", "/w", "--verbose", "--server-count", "4", "--executable", "/x"},
     false,
     COMMAND_LINE_UNKNOWN_OPTION,
     "--verbose"},
    {"NamesAreCaseSensitive", {"--WorkArea", "/w"}, false, COMMAND_LINE_UNKNOWN_OPTION, "--WorkArea"},
    {"UnknownBeatsMissingValue", {"stray", "--workarea"}, false, COMMAND_LINE_UNKNOWN_OPTION, "stray"},
    {"WorkAreaValueMissing",
     {"--server-count", "4", "--executable", "/x", "--workarea"},
     false,
     COMMAND_LINE_WORK_AREA_VALUE_MISSING},
    {"ServerCountValueMissing", {"--workarea", "/w", "--server-count"}, false, COMMAND_LINE_SERVER_COUNT_VALUE_MISSING},
    {"ExecutableValueMissing",
     {"--workarea", "/w", "--server-count", "4", "--executable"},
     false,
     COMMAND_LINE_EXECUTABLE_VALUE_MISSING},
    {"WorkAreaTooLongEndsParsingAtOnce", {"--workarea", long_path, "--bogus"}, false, COMMAND_LINE_WORK_AREA_TOO_LONG},
    {"ExecutableTooLongEndsParsingAtOnce",
     {"--executable", long_path, "--workarea"},
     false,
     COMMAND_LINE_EXECUTABLE_TOO_LONG},
    {"MetricsFileValueMissing",
     {"--workarea", "/w", "--server-count", "4", "--executable", "/x", "--metrics-file"},
     false,
     COMMAND_LINE_METRICS_FILE_VALUE_MISSING},
    // Cut, the path would name another file to replace.
    {"MetricsFileTooLong",
     {"--workarea", "/w", "--server-count", "4", "--executable", "/x", "--metrics-file", long_path},
     false,
     COMMAND_LINE_METRICS_FILE_TOO_LONG},
};

class CommandLineParse : public ::testing::TestWithParam<ParseCase> {};

// A refused line ends the test at its problem; what the options hold after a refusal is left
// unchecked.
TEST_P(CommandLineParse, GivesValuesOrTheFirstProblem) {
  const ParseCase& c = GetParam();
  std::vector<std::string> storage = {"brisklet-supervisor"};
  storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
  std::vector<char*> argv;
  // The pointers are taken once storage has its final size: adding a string later could move the
  // others, and a short string may keep its characters inside the object.
  for (std::string& argument : storage) argv.push_back(argument.data());
  // As in main, the null pointer is not counted: AllValues has six arguments, so argc is 7 and
  // argv holds 8 pointers.
  argv.push_back(nullptr);

  static SupervisorOptions options;
  // The object is static and outlives a case, so it is cleared first; otherwise a value left by an
  // earlier case could pass for this one's result.
  options = SupervisorOptions{};
  CommandLineProblem problem = {};
  bool accepted = command_line_parse(static_cast<int>(storage.size()), argv.data(), &options, &problem);

  // A fatal check, since the comparisons below make sense only when both sides agree on the
  // outcome.
  ASSERT_EQ(accepted, c.accepted);
  if (!accepted) {
    EXPECT_EQ(problem.error, c.error);
    if (c.error == COMMAND_LINE_UNKNOWN_OPTION) {
      // Null has to be ruled out first, because comparing a null character pointer with a
      // std::string is undefined.
      ASSERT_NE(problem.argument, nullptr);
      EXPECT_EQ(problem.argument, c.offending);
    }
    return;
  }
  EXPECT_EQ(options.work_area, c.work_area);
  EXPECT_EQ(options.server_count, c.server_count);
  EXPECT_EQ(options.executable, c.executable);
  EXPECT_EQ(options.loopback_only, c.loopback_only);
  EXPECT_EQ(options.metrics_file, c.metrics_file);
}

// The case name becomes part of the test's name, so it has to be unique within the table and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineParse, ::testing::ValuesIn(parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The pointers lead into storage, which the caller has to keep alive and unchanged while it uses
// the vector. The non-const reference also keeps a temporary from being passed.
std::vector<char*> argument_vector(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return argv;
}

struct ScanCase {
  const char* name;
  std::vector<std::string> arguments;
  // The scan returns flags and no problem, so rows with a mistake on the line state all three as
  // well.
  bool help, version, log_stderr;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// The scan has to pair options with values just as the parser does. In
// OptionNameAsAValueBeforeHelp "--workarea" takes "--executable", which leaves "--help" standing
// as an option; in AValueIsNeverAnOption each request is swallowed as a value. An unknown argument
// takes nothing with it, so the one after it still counts.
const ScanCase scan_cases[] = {
    {"Nothing", {"--workarea", "/w"}, false, false, false},
    {"HelpAfterAnUnknownOption", {"--verbose", "--help"}, true, false, false},
    {"VersionBeforeAMissingValue", {"--version", "--executable"}, false, true, false},
    {"LogStderrAfterAMistake", {"stray", "--workarea", "/w", "--log-stderr"}, false, false, true},
    {"AValueIsNeverAnOption",
     {"--workarea", "--help", "--executable", "--version", "--server-count", "--log-stderr"},
     false,
     false,
     false},
    {"AllThree", {"--log-stderr", "--version", "--help"}, true, true, true},
    {"OptionNameAsAValueBeforeHelp", {"--workarea", "--executable", "--help"}, true, false, false},
    {"MetricsFileValueIsNeverAnOption", {"--metrics-file", "--help"}, false, false, false},
};

class CommandLineScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(CommandLineScan, FindsRequestsWhereverAnOptionStands) {
  const ScanCase& c = GetParam();
  std::vector<std::string> storage = {"brisklet-supervisor"};
  storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
  std::vector<char*> argv = argument_vector(storage);
  CommandLineRequests requests = command_line_scan(static_cast<int>(storage.size()), argv.data());
  EXPECT_EQ(requests.help, c.help);
  EXPECT_EQ(requests.version, c.version);
  EXPECT_EQ(requests.log_stderr, c.log_stderr);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineScan, ::testing::ValuesIn(scan_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns what the callback wrote to the descriptor it is given. Nothing is read until the
// callback is done, so its output has to fit into the pipe's buffer; a longer text would block the
// write for good.
std::string written_by(const std::function<void(int)>& write_to) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  write_to(ends[1]);
  // The read loop ends at end of file, which comes only once the last write end is closed.
  close(ends[1]);
  std::string text;
  char buffer[4096];
  ssize_t length;
  while ((length = read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(length));
  close(ends[0]);
  return text;
}

TEST(CommandLineExplain, MessageAsLoggedThenHint) {
  CommandLineProblem unknown = {COMMAND_LINE_UNKNOWN_OPTION, "--verbose"};
  // Only the unknown option quotes an argument in its message; this problem carries none, so the
  // pointer is null.
  CommandLineProblem missing = {COMMAND_LINE_EXECUTABLE_REQUIRED, nullptr};
  const std::string hint = "Try 'brisklet-supervisor --help' for the usage.\n";
  EXPECT_EQ(written_by([&](int fd) { command_line_explain(fd, &unknown, false); }),
            "brisklet-supervisor: Unknown command line option --verbose\n" + hint);
  EXPECT_EQ(written_by([&](int fd) { command_line_explain(fd, &missing, false); }),
            "brisklet-supervisor: Missing required parameter --executable\n" + hint);
  // True leaves the message out and keeps the hint.
  EXPECT_EQ(written_by([&](int fd) { command_line_explain(fd, &unknown, true); }), hint);
}

// A usage or version that cannot be written must not end with status 0.
TEST(CommandLineAnswers, FailedWriteIsReported) {
  // Opening this Linux device succeeds, but each write to it fails with ENOSPC, as on a full disk.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(command_line_print_usage(full));
  EXPECT_FALSE(command_line_print_version(full));
  close(full);
  // The counterpart of the failures above: on a working descriptor the call reports success and
  // writes exactly this line.
  EXPECT_EQ(written_by([](int fd) { EXPECT_TRUE(command_line_print_version(fd)); }),
            "brisklet-supervisor (brisklet) " BRISKLET_VERSION "\n");
}

}  // namespace
