#include "supervisor/command_line.h"

#include <string.h>
#include <syslog.h>

namespace {

enum ExpectedValue { EXPECT_NONE, EXPECT_WORK_AREA, EXPECT_SERVER_COUNT, EXPECT_EXECUTABLE };

// True when the whole value fits with its NUL. A path that does not fit is
// refused by the caller: cut, it would name another directory to empty or
// another program to run.
bool copy_value(char* field, size_t size, const char* value) {
  size_t length = strnlen(value, size);
  if (length == size) {
    memcpy(field, value, size - 1);
    field[size - 1] = '\0';
    return false;
  }
  memcpy(field, value, length + 1);
  return true;
}

bool fail(CommandLineProblem* problem, CommandLineError error, const char* argument = nullptr) {
  problem->error = error;
  problem->argument = argument;
  return false;
}

bool take_value(ExpectedValue expected, const char* value, SupervisorOptions* options,
                CommandLineProblem* problem) {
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
    case EXPECT_NONE:
      break;
  }
  return true;
}

}  // namespace

bool command_line_parse(int argc, char* const* argv, SupervisorOptions* options,
                        CommandLineProblem* problem) {
  ExpectedValue expected = EXPECT_NONE;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (expected != EXPECT_NONE) {
      if (!take_value(expected, argument, options, problem)) return false;
      expected = EXPECT_NONE;
    } else if (strcmp(argument, "--workarea") == 0) {
      expected = EXPECT_WORK_AREA;
    } else if (strcmp(argument, "--server-count") == 0) {
      expected = EXPECT_SERVER_COUNT;
    } else if (strcmp(argument, "--executable") == 0) {
      expected = EXPECT_EXECUTABLE;
    } else if (strcmp(argument, "--loopback-only") == 0) {
      options->loopback_only = true;
    } else {
      return fail(problem, COMMAND_LINE_UNKNOWN_OPTION, argument);
    }
  }
  switch (expected) {
    case EXPECT_WORK_AREA: return fail(problem, COMMAND_LINE_WORK_AREA_VALUE_MISSING);
    case EXPECT_SERVER_COUNT: return fail(problem, COMMAND_LINE_SERVER_COUNT_VALUE_MISSING);
    case EXPECT_EXECUTABLE: return fail(problem, COMMAND_LINE_EXECUTABLE_VALUE_MISSING);
    case EXPECT_NONE: break;
  }
  if (options->server_count[0] == '\0') return fail(problem, COMMAND_LINE_SERVER_COUNT_REQUIRED);
  if (options->work_area[0] == '\0') return fail(problem, COMMAND_LINE_WORK_AREA_REQUIRED);
  if (options->executable[0] == '\0') return fail(problem, COMMAND_LINE_EXECUTABLE_REQUIRED);
  return true;
}

void command_line_report(const CommandLineProblem* problem) {
  switch (problem->error) {
    case COMMAND_LINE_UNKNOWN_OPTION:
      syslog(LOG_CRIT, "Unknown command line option %s", problem->argument);
      return;
    case COMMAND_LINE_WORK_AREA_VALUE_MISSING:
      syslog(LOG_CRIT, "Missing work area after --workarea");
      return;
    case COMMAND_LINE_SERVER_COUNT_VALUE_MISSING:
      syslog(LOG_CRIT, "Missing server count after --server-count");
      return;
    case COMMAND_LINE_EXECUTABLE_VALUE_MISSING:
      syslog(LOG_CRIT, "Expected the executable after --executable");
      return;
    case COMMAND_LINE_WORK_AREA_TOO_LONG:
      syslog(LOG_CRIT, "Work area path too long");
      return;
    case COMMAND_LINE_EXECUTABLE_TOO_LONG:
      syslog(LOG_CRIT, "Executable path too long");
      return;
    case COMMAND_LINE_SERVER_COUNT_REQUIRED:
      syslog(LOG_CRIT, "Missing required parameter --server-count");
      return;
    case COMMAND_LINE_WORK_AREA_REQUIRED:
      syslog(LOG_CRIT, "Missing required parameter --workarea");
      return;
    case COMMAND_LINE_EXECUTABLE_REQUIRED:
      syslog(LOG_CRIT, "Missing required parameter --executable");
      return;
  }
}
