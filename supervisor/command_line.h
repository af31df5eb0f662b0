#pragma once

#include <stdint.h>

// The values of the supervisor's command line. Static for the whole run: the
// job server's argument vector points into it.
struct SupervisorOptions {
  char work_area[1024];     // "--workarea": emptied before every start
  char server_count[32];    // "--server-count": opaque text, passed on
  char executable[1024];    // "--executable": the job server program
  bool loopback_only;       // "--loopback-only": passed on
};

// Why a command line was refused. The first problem ends parsing.
enum CommandLineError : uint32_t {
  COMMAND_LINE_UNKNOWN_OPTION,
  COMMAND_LINE_WORK_AREA_VALUE_MISSING,
  COMMAND_LINE_SERVER_COUNT_VALUE_MISSING,
  COMMAND_LINE_EXECUTABLE_VALUE_MISSING,
  COMMAND_LINE_WORK_AREA_TOO_LONG,
  COMMAND_LINE_EXECUTABLE_TOO_LONG,
  COMMAND_LINE_SERVER_COUNT_REQUIRED,
  COMMAND_LINE_WORK_AREA_REQUIRED,
  COMMAND_LINE_EXECUTABLE_REQUIRED,
};

struct CommandLineProblem {
  CommandLineError error;
  const char* argument;     // the offending argument of COMMAND_LINE_UNKNOWN_OPTION, else null
};

// Fills `options` (which must start zeroed) from argv[1..argc-1]. False: the
// command line is wrong and `problem` says how.
bool command_line_parse(int argc, char* const* argv, SupervisorOptions* options,
                        CommandLineProblem* problem);

// Logs the problem at LOG_CRIT in the system log, which the caller has opened.
void command_line_report(const CommandLineProblem* problem);
