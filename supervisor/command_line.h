// SPDX-License-Identifier: MIT
#pragma once

#include <stdint.h>

// The values of the supervisor's command line. Static for the whole run: the
// job server's argument vector points into it.
struct SupervisorOptions {
  char work_area[1024];   // "--workarea": emptied before every start
  char server_count[32];  // "--server-count": opaque text, passed on
  char executable[1024];  // "--executable": the job server program
  bool loopback_only;     // "--loopback-only": passed on
  // "--metrics-file": replaced with the job server's figures at every change;
  // empty: no metrics file.
  char metrics_file[1024];
};

// What the supervisor is asked to do besides running: found on the whole
// command line, wherever an option may stand and whatever errors it holds, so
// that "--help" wins over a mistake next to it and "--log-stderr" shows that
// mistake.
struct CommandLineRequests {
  bool help;        // "--help": print the usage, start nothing
  bool version;     // "--version": print name and version, start nothing
  bool log_stderr;  // "--log-stderr"
};

// Why a command line was refused. The first problem ends parsing.
enum CommandLineError : uint32_t {
  COMMAND_LINE_UNKNOWN_OPTION,
  COMMAND_LINE_WORK_AREA_VALUE_MISSING,
  COMMAND_LINE_SERVER_COUNT_VALUE_MISSING,
  COMMAND_LINE_EXECUTABLE_VALUE_MISSING,
  COMMAND_LINE_METRICS_FILE_VALUE_MISSING,
  COMMAND_LINE_WORK_AREA_TOO_LONG,
  COMMAND_LINE_EXECUTABLE_TOO_LONG,
  COMMAND_LINE_METRICS_FILE_TOO_LONG,
  COMMAND_LINE_SERVER_COUNT_REQUIRED,
  COMMAND_LINE_WORK_AREA_REQUIRED,
  COMMAND_LINE_EXECUTABLE_REQUIRED,
};

struct CommandLineProblem {
  CommandLineError error;
  const char* argument;  // the offending argument of COMMAND_LINE_UNKNOWN_OPTION, else null
};

// Looks at every argument in an option's place (a value is never taken for an
// option, as the parser would not).
CommandLineRequests command_line_scan(int argc, char* const* argv);

// Fills `options` (which must start zeroed) from argv[1..argc-1]; the
// requests of command_line_scan are accepted and left to it. False: the
// command line is wrong and `problem` says how.
bool command_line_parse(int argc, char* const* argv, SupervisorOptions* options, CommandLineProblem* problem);

// The message of a problem, as it is logged and shown at a terminal.
const char* command_line_problem_text(CommandLineError error);

// Writes the problem's message and a hint to "--help" on `fd`, for a person
// at a terminal; `message_shown` leaves the message out when the system log
// already printed it there.
void command_line_explain(int fd, const CommandLineProblem* problem, bool message_shown);

// Writes a refusal of the command line's work area, already logged as
// `message`, on `fd` for a person at a terminal.
void command_line_explain_refusal(int fd, const char* message);

// The texts of "--help" and "--version", written whole to `fd`; false when
// the write failed.
bool command_line_print_usage(int fd);
bool command_line_print_version(int fd);
