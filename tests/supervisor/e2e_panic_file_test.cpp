// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

// Checks what the supervisor does at start-up with a panic file left in its working directory.
// Each table row describes an object to create as "panic.txt", the log messages it must give and
// whether it remains afterwards. The parameterised test builds that object first, then a shared
// helper launches the supervisor, stops it and compares the log; the file system is examined last.
// A separate test uses the same helper in a very deep directory.
enum PanicKind { NO_FILE, REGULAR, SYMLINK_TO_SECRET, FIFO, DIRECTORY };

struct Expected {
  int priority;
  std::string text;
};

struct PanicCase {
  const char* name;
  PanicKind kind;
  // Used for REGULAR only, as is the mode; the other kinds ignore both.
  std::string content;
  mode_t mode;
  // Mode 0000 does not stop root from reading, so the permission case needs a run without
  // privileges.
  bool unprivileged;
  std::vector<Expected> messages;  // before "Starting job service"
  bool stays;
};

void PrintTo(const PanicCase& c, std::ostream* os) { *os << c.name; }

// Must stay above the table: both are initialised at run time, in order of definition, and the
// rows copy this text.
const std::string cannot_open = "Cannot open server panic file, error ";

// The block size shows in the long-line row: 5000 - 4096 leaves 904 x's to log, while 8192 is two
// whole blocks and leaves an empty line. The NUL row passes its length, 9, because a plain literal
// would end at the NUL.
const PanicCase panic_cases[] = {
    {"None", NO_FILE, "", 0, false, {}, false},
    {"TwoLines", REGULAR, "alpha\nbeta\n", 0644, false, {{LOG_ERR, "alpha"}, {LOG_ERR, "beta"}}, false},
    {"LastLineUnterminated",
     REGULAR,
     "alpha\nomega",
     0644,
     false,
     {{LOG_ERR, "alpha"}, {LOG_CRIT, "Partial error message: omega"}},
     false},
    {"Empty", REGULAR, "", 0644, false, {}, false},
    {"NulAndCarriageReturn",
     REGULAR,
     std::string("one\0two\r\n", 9),
     0644,
     false,
     {{LOG_ERR, "one"}, {LOG_ERR, "two\r"}},
     false},
    {"FormatCharactersAreText", REGULAR, "100% %s %n done\n", 0644, false, {{LOG_ERR, "100% %s %n done"}}, false},
    {"NoPermission", REGULAR, "secret\n", 0000, true, {{LOG_CRIT, cannot_open + "Permission denied(13)"}}, true},
    // Every block without a line end is dropped with a message, and the lines
    // behind it are still read and logged before the file goes.
    {"LongLineThenMore",
     REGULAR,
     std::string(5000, 'x') + "\nafter\n" + std::string(8192, 'y') + "\nlast\n",
     0644,
     false,
     {{LOG_CRIT, "log message too long, discarding a block of it"},
      {LOG_ERR, std::string(904, 'x')},
      {LOG_ERR, "after"},
      {LOG_CRIT, "log message too long, discarding a block of it"},
      {LOG_CRIT, "log message too long, discarding a block of it"},
      {LOG_ERR, ""},
      {LOG_ERR, "last"}},
     false},
    {"SymlinkIsNotFollowed",
     SYMLINK_TO_SECRET,
     "",
     0,
     false,
     {{LOG_CRIT, cannot_open + "Too many levels of symbolic links(40)"}},
     true},
    {"FifoIsNotRead", FIFO, "", 0, false, {{LOG_CRIT, cannot_open + "Invalid argument(22)"}}, true},
    {"DirectoryIsNotRead", DIRECTORY, "", 0, false, {{LOG_CRIT, cannot_open + "Invalid argument(22)"}}, true},
};

class PanicFile : public SupervisorCase, public ::testing::WithParamInterface<PanicCase> {
 protected:
  void run_and_check(const std::string& working_directory, const PanicCase& c) {
    Launch run;
    run.arguments = standard_arguments();
    run.script = "ready\npause";
    run.working_directory = working_directory;
    run.unprivileged = c.unprivileged;
    LAUNCH(run);
    // Signalling before the job server is up could end start-up early, without the two closing
    // messages expected below.
    ASSERT_TRUE(wait_for_prefix("fixture ready"));
    send(SIGTERM);
    EXPECT_EQ(finish(), 0);
    std::vector<std::string> expected_texts;
    std::vector<int> expected_priorities;
    for (const Expected& message : c.messages) {
      expected_texts.push_back(message.text);
      expected_priorities.push_back(message.priority);
    }
    expected_texts.insert(expected_texts.end(), {"Starting job service", "Job server terminated"});
    ASSERT_EQ(texts_without_fixture(), expected_texts);
    // Indexing the unfiltered messages works because panic messages come before the job server
    // starts, so no fixture output can precede them. The two closing messages have no priority
    // entry and are not checked here.
    for (size_t i = 0; i < expected_priorities.size(); ++i)
      EXPECT_EQ(messages[i].priority, expected_priorities[i]) << messages[i].text;
  }
};

TEST_P(PanicFile, IsReportedOnceAtStartUp) {
  const PanicCase& c = GetParam();
  switch (c.kind) {
    case NO_FILE:
      break;
    case REGULAR:
      make_file("panic.txt", c.content, c.mode);
      break;
    case SYMLINK_TO_SECRET:
      make_file("secret", "the secret must not reach the log\n", 0600);
      ASSERT_EQ(symlink(path("secret").c_str(), path("panic.txt").c_str()), 0);
      break;
    case FIFO:
      // Nothing opens the other end, so a blocking open for reading would hang start-up.
      ASSERT_EQ(mkfifo(path("panic.txt").c_str(), 0644), 0);
      break;
    case DIRECTORY:
      make_directory("panic.txt");
      break;
  }
  if (c.unprivileged) {
    ASSERT_EQ(lchown(path("panic.txt").c_str(), 65534, 65534), 0);
  }
  run_and_check(directory, c);
  EXPECT_EQ(exists(path("panic.txt")), c.stays);
  // Removing or following the link must not cost the target its existence.
  if (c.kind == SYMLINK_TO_SECRET) {
    EXPECT_TRUE(exists(path("secret")));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PanicFile, ::testing::ValuesIn(panic_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// In a directory of 1,020 characters, "panic.txt" makes a path of 1,030: cut
// to 1,023 it would name the file "pa", which must be neither read nor removed.
TEST_F(PanicFile, PathIsNeverCut) {
  std::string deep = deep_directory(directory, 1020);
  ASSERT_EQ(deep.size(), 1020u);
  // Drops the base directory and the slash after it, since make_file takes names relative to that
  // base.
  std::string relative = deep.substr(directory.size() + 1);
  make_file(relative + "/panic.txt", "the real panic line\n");
  make_file(relative + "/pa", "a decoy that the cut path would name\n");
  // The helper reads only the privilege flag and the messages; the other values merely fill the
  // row.
  PanicCase c = {"", REGULAR, "", 0644, false, {{LOG_ERR, "the real panic line"}}, false};
  run_and_check(deep, c);
  EXPECT_FALSE(exists(deep + "/panic.txt"));
  EXPECT_TRUE(exists(deep + "/pa"));
}

}  // namespace
