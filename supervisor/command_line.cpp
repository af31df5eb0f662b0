// SPDX-License-Identifier: MIT
#include "supervisor/command_line.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "system/descriptor_internal.h"

using namespace brisklet_internal;

#ifndef BRISKLET_VERSION
#error "BRISKLET_VERSION must name the project's version"
#endif

namespace {

// Reads the supervisor's arguments in two passes and writes its terminal texts. command_line_scan
// walks argv without ever failing and only notes the requests for help, version and logging;
// command_line_parse walks it again, fills the options and stops at the first problem. Both find
// option values through announced_value, so they agree on which arguments are values. A problem
// travels as a code and an optional argument, which command_line_explain turns into text on a
// descriptor. The parser detects missing options by their empty fields, so the options' text
// fields must be empty before it runs.
enum ExpectedValue { EXPECT_NONE, EXPECT_WORK_AREA, EXPECT_SERVER_COUNT, EXPECT_EXECUTABLE, EXPECT_METRICS_FILE };

constexpr char program_name[] = "brisklet-supervisor";

// An array, not a pointer, so that sizeof gives the text's length when it is printed.
constexpr char usage_text[] =
    "Usage: brisklet-supervisor --executable PATH --workarea DIRECTORY --server-count COUNT\n"
    "                           [--loopback-only] [--metrics-file PATH] [--log-stderr]\n"
    "       brisklet-supervisor --help | --version\n"
    "\n"
    "Keeps one job server running: empties the work area, starts PATH, logs each\n"
    "line of its error output, starts it again whenever it ends (and gives up with\n"
    "status 1 when that would be the sixth restart within 120 seconds), and stops\n"
    "it on SIGTERM or SIGINT. It stays in the foreground.\n"
    "\n"
    "  --executable PATH       the job server's program, run without a search path\n"
    "  --workarea DIRECTORY    emptied before every start and passed on\n"
    "  --server-count COUNT    passed on unchanged\n"
    "  --loopback-only         passed on\n"
    "  --metrics-file PATH     keep the job server's figures in PATH, for the textfile\n"
    "                          collector of node_exporter (empty: none)\n"
    "  --log-stderr            every message also on standard error\n"
    "  --help                  print this text and exit\n"
    "  --version               print the name and version and exit\n"
    "\n"
    "Messages go to the system log as com.vantorel.brisklet (facility daemon);\n"
    "under systemd: journalctl -t com.vantorel.brisklet\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT, 1 failure or too frequent\n"
    "restarts, 4 bad command line. More in brisklet-supervisor(8).\n";

constexpr char version_text[] = "brisklet-supervisor (brisklet) " BRISKLET_VERSION "\n";

constexpr char help_hint[] = "Try 'brisklet-supervisor --help' for the usage.\n";

// "--help", "--version" or "--log-stderr": found by command_line_scan, so
// the parser only has to accept them.
bool is_request(const char* argument) {
  return strcmp(argument, "--help") == 0 || strcmp(argument, "--version") == 0 || strcmp(argument, "--log-stderr") == 0;
}

// The option whose value the argument announces, or none.
ExpectedValue announced_value(const char* argument) {
  // Only the exact word matches: "--workarea=/tmp" announces nothing and ends as an unknown option
  // in the parser.
  if (strcmp(argument, "--workarea") == 0) return EXPECT_WORK_AREA;
  if (strcmp(argument, "--server-count") == 0) return EXPECT_SERVER_COUNT;
  if (strcmp(argument, "--executable") == 0) return EXPECT_EXECUTABLE;
  if (strcmp(argument, "--metrics-file") == 0) return EXPECT_METRICS_FILE;
  return EXPECT_NONE;
}

// Nothing is to be done about a terminal or a pipe that takes no more.
bool write_out(int fd, const char* text, size_t length) {
  int ignored = 0;
  return write_all(fd, text, length, &ignored);
}

bool write_text(int fd, const char* text) { return write_out(fd, text, strlen(text)); }

// "brisklet-supervisor: text argument", as a person at a terminal reads it.
void write_message(int fd, const char* text, const char* argument) {
  write_text(fd, program_name);
  write_text(fd, ": ");
  write_text(fd, text);
  if (argument != nullptr) {
    write_text(fd, " ");
    write_text(fd, argument);
  }
  write_text(fd, "\n");
}

// True when the whole value fits with its NUL. A path that does not fit is
// refused by the caller: cut, it would name another directory to empty or
// another program to run.
bool copy_value(char* field, size_t size, const char* value) {
  // strnlen looks at no more than `size` bytes, so a result of `size` means that no room is left
  // for the NUL. With a field of 8 bytes, 7 characters fit, while 8 or more give length 8 and are
  // cut to 7.
  size_t length = strnlen(value, size);
  if (length == size) {
    memcpy(field, value, size - 1);
    // Even a cut value is terminated, because the server count is used in that form.
    field[size - 1] = '\0';
    return false;
  }
  memcpy(field, value, length + 1);
  return true;
}

// Returns false in every case, so that a caller can record the problem and leave in one statement.
// The argument is kept as a pointer into argv, not copied, so argv must outlive the problem.
bool fail(CommandLineProblem* problem, CommandLineError error, const char* argument = nullptr) {
  problem->error = error;
  problem->argument = argument;
  return false;
}

// Stores one value in the field its option stands for. An option given twice overwrites the first
// value, so the last one wins. An empty value is accepted here; for the three required options the
// check at the end of command_line_parse then refuses it.
bool take_value(ExpectedValue expected, const char* value, SupervisorOptions* options, CommandLineProblem* problem) {
  switch (expected) {
    case EXPECT_WORK_AREA:
      if (!copy_value(options->work_area, sizeof options->work_area, value))
        return fail(problem, COMMAND_LINE_WORK_AREA_TOO_LONG);
      return true;
    case EXPECT_EXECUTABLE:
      if (!copy_value(options->executable, sizeof options->executable, value))
        return fail(problem, COMMAND_LINE_EXECUTABLE_TOO_LONG);
      return true;
    case EXPECT_SERVER_COUNT:
      // The count is opaque text for the job server; a long one is cut.
      copy_value(options->server_count, sizeof options->server_count, value);
      return true;
    case EXPECT_METRICS_FILE:
      // Empty, as a unit passes an unset variable, means no metrics file.
      if (!copy_value(options->metrics_file, sizeof options->metrics_file, value))
        return fail(problem, COMMAND_LINE_METRICS_FILE_TOO_LONG);
      return true;
    case EXPECT_NONE:
      // The parser calls only with a value expected; the case is there to complete the switch.
      break;
  }
  return true;
}

}  // namespace

// Unknown arguments and missing values are passed over in silence here, as reporting them is the
// parser's part. The requests are therefore known even for a command line that the parser will
// refuse.
CommandLineRequests command_line_scan(int argc, char* const* argv) {
  CommandLineRequests requests = {};
  bool value_next = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // A value is skipped unread, whatever it looks like: in "--workarea --help" the second word is
    // the directory's name and no request for help.
    if (value_next) {
      value_next = false;
    } else if (announced_value(argument) != EXPECT_NONE) {
      value_next = true;
    } else if (strcmp(argument, "--help") == 0) {
      requests.help = true;
    } else if (strcmp(argument, "--version") == 0) {
      requests.version = true;
    } else if (strcmp(argument, "--log-stderr") == 0) {
      requests.log_stderr = true;
    }
  }
  return requests;
}

bool command_line_parse(int argc, char* const* argv, SupervisorOptions* options, CommandLineProblem* problem) {
  ExpectedValue expected = EXPECT_NONE;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // Comes before every option test, so the word after a value option is its value even if it
    // starts with dashes: "--executable --loopback-only" sets the executable and leaves
    // loopback_only alone.
    if (expected != EXPECT_NONE) {
      if (!take_value(expected, argument, options, problem)) return false;
      expected = EXPECT_NONE;
    } else if (announced_value(argument) != EXPECT_NONE) {
      expected = announced_value(argument);
    } else if (strcmp(argument, "--loopback-only") == 0) {
      options->loopback_only = true;
    } else if (!is_request(argument)) {
      return fail(problem, COMMAND_LINE_UNKNOWN_OPTION, argument);
    }
  }
  // A value still expected here means that the last argument was an option without its value. This
  // goes before the checks for required options, so that a trailing "--workarea" is reported as
  // lacking its value and not as absent.
  switch (expected) {
    case EXPECT_WORK_AREA:
      return fail(problem, COMMAND_LINE_WORK_AREA_VALUE_MISSING);
    case EXPECT_SERVER_COUNT:
      return fail(problem, COMMAND_LINE_SERVER_COUNT_VALUE_MISSING);
    case EXPECT_EXECUTABLE:
      return fail(problem, COMMAND_LINE_EXECUTABLE_VALUE_MISSING);
    case EXPECT_METRICS_FILE:
      return fail(problem, COMMAND_LINE_METRICS_FILE_VALUE_MISSING);
    case EXPECT_NONE:
      break;
  }
  // An option left out and one given an empty value look the same here, and both are refused. The
  // first empty field decides the message, so a command line without arguments names
  // --server-count. The metrics file is optional and not checked.
  if (options->server_count[0] == '\0') return fail(problem, COMMAND_LINE_SERVER_COUNT_REQUIRED);
  if (options->work_area[0] == '\0') return fail(problem, COMMAND_LINE_WORK_AREA_REQUIRED);
  if (options->executable[0] == '\0') return fail(problem, COMMAND_LINE_EXECUTABLE_REQUIRED);
  return true;
}

const char* command_line_problem_text(CommandLineError error) {
  switch (error) {
    case COMMAND_LINE_UNKNOWN_OPTION:
      return "Unknown command line option";
    case COMMAND_LINE_WORK_AREA_VALUE_MISSING:
      return "Missing work area after --workarea";
    case COMMAND_LINE_SERVER_COUNT_VALUE_MISSING:
      return "Missing server count after --server-count";
    case COMMAND_LINE_EXECUTABLE_VALUE_MISSING:
      return "Expected the executable after --executable";
    case COMMAND_LINE_METRICS_FILE_VALUE_MISSING:
      return "Missing path after --metrics-file";
    case COMMAND_LINE_WORK_AREA_TOO_LONG:
      return "Work area path too long";
    case COMMAND_LINE_EXECUTABLE_TOO_LONG:
      return "Executable path too long";
    case COMMAND_LINE_METRICS_FILE_TOO_LONG:
      return "Metrics file path too long";
    case COMMAND_LINE_SERVER_COUNT_REQUIRED:
      return "Missing required parameter --server-count";
    case COMMAND_LINE_WORK_AREA_REQUIRED:
      return "Missing required parameter --workarea";
    case COMMAND_LINE_EXECUTABLE_REQUIRED:
      return "Missing required parameter --executable";
  }
  // Reached only by a number that is none of the cases above; without a default label, the
  // compiler can warn when a new error has no text.
  return "Unexpected command line problem";
}

// With `message_shown` set, the problem's text is left out so that it does not appear twice, and
// only the hint follows.
void command_line_explain(int fd, const CommandLineProblem* problem, bool message_shown) {
  if (!message_shown) write_message(fd, command_line_problem_text(problem->error), problem->argument);
  write_text(fd, help_hint);
}

void command_line_explain_refusal(int fd, const char* message) { write_message(fd, message, nullptr); }

// The length leaves out the array's closing NUL, which is not part of the text. False means that
// the text could not be written.
bool command_line_print_usage(int fd) { return write_out(fd, usage_text, sizeof usage_text - 1); }

bool command_line_print_version(int fd) { return write_out(fd, version_text, sizeof version_text - 1); }
