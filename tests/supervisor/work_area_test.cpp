// SPDX-License-Identifier: MIT
// The work-area cleanup and the directories it must never empty, over a
// temporary directory of the test's own: no root, no namespace, nothing
// outside that directory is touched (the protected cases point the
// executable or the working directory into the work area instead of
// pointing the work area at anything real).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "supervisor/protected_directories.h"
#include "supervisor/work_area.h"

namespace {

namespace fs = std::filesystem;

struct CleanupCase {
  const char* name;
  std::vector<std::string> files;                          // below the case directory, created with their directories
  std::vector<std::string> directories;                    // empty ones
  std::vector<std::pair<std::string, std::string>> links;  // {link, target}
  const char* executable;                                  // relative to the case directory
  const char* working_directory;  // relative to the case directory; chdir'd into for the cleanup
  std::set<std::string> left;     // what the case directory holds afterwards, "work" included
};

const CleanupCase cleanup_cases[] = {
    {"FilesHiddenFilesAndANestedTreeGo",
     {"work/a", "work/.hidden", "work/d/e/f", "work/d/.g", "bin/job"},
     {"work/empty"},
     {},
     "bin/job",
     ".",
     {"work", "bin", "bin/job"}},
    {"ALinkToADirectoryOutsideGoesAndItsTargetStays",
     {"outside/kept", "bin/job"},
     {"work"},
     {{"work/link", "../outside"}},
     "bin/job",
     ".",
     {"work", "outside", "outside/kept", "bin", "bin/job"}},
    {"WorkAreaHoldingTheExecutableIsLeftAlone",
     {"work/bin/job", "work/data"},
     {},
     {},
     "work/bin/job",
     ".",
     {"work", "work/bin", "work/bin/job", "work/data"}},
    {"WorkAreaHoldingTheExecutableBehindALinkIsLeftAlone",
     {"work/bin/job", "work/data"},
     {"links"},
     {{"links/job", "../work/bin/job"}},
     "links/job",
     ".",
     {"work", "work/bin", "work/bin/job", "work/data", "links", "links/job"}},
    {"WorkAreaHoldingTheWorkingDirectoryIsLeftAlone",
     {"work/here/file", "bin/job"},
     {},
     {},
     "bin/job",
     "work/here",
     {"work", "work/here", "work/here/file", "bin", "bin/job"}},
};

class WorkAreaCleanup : public ::testing::TestWithParam<CleanupCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brisklet-work-area-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    previous_directory = here;
  }

  void TearDown() override {
    if (!previous_directory.empty()) {
      EXPECT_EQ(chdir(previous_directory.c_str()), 0);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::set<std::string> contents() const {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      found.insert(it->path().lexically_relative(root).string());
    return found;
  }

  std::string root;
  std::string previous_directory;
};

TEST_P(WorkAreaCleanup, EmptiesWhatIsItsOwnAndNothingElse) {
  const CleanupCase& c = GetParam();
  for (const std::string& file : c.files) {
    fs::create_directories(fs::path(root + "/" + file).parent_path());
    std::ofstream(root + "/" + file) << "content\n";
  }
  for (const std::string& directory : c.directories) fs::create_directories(root + "/" + directory);
  for (const auto& [link, target] : c.links) fs::create_symlink(target, root + "/" + link);
  ASSERT_EQ(chdir((root + "/" + c.working_directory).c_str()), 0);
  // The executable as execve takes it, relative to the working directory and
  // with its links as written.
  std::string executable = fs::path(root + "/" + c.executable).lexically_relative(fs::current_path()).string();
  ProtectionMemo memo = {};
  clean_work_area((root + "/work").c_str(), executable.c_str(), &memo);
  EXPECT_EQ(contents(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaCleanup, ::testing::ValuesIn(cleanup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A work area that is not there is reported and nothing else happens.
TEST(WorkAreaCleanupMissing, IsNoFailure) {
  ProtectionMemo memo = {};
  clean_work_area("/nonexistent/brisklet-work-area", "/bin/true", &memo);
  SUCCEED();
}

// The interpreter of a script as the kernel reads it from the first bytes of
// the file: what is cut off is no name, and what follows the name is not
// part of it.
struct InterpreterCase {
  const char* name;
  std::string head;
  bool named;
  std::string interpreter;
};

void PrintTo(const InterpreterCase& c, std::ostream* os) { *os << c.name; }

// A name that fills the head after "#!" but for its last byte.
const std::string LONG_NAME = "/" + std::string(SCRIPT_HEAD_SIZE - 4, 'a');

const InterpreterCase interpreter_cases[] = {
    {"Plain", "#!/bin/sh\necho\n", true, "/bin/sh"},
    {"BlanksAndTabsBeforeAndAnArgument", "#! \t/usr/bin/env\t python3 -u\n", true, "/usr/bin/env"},
    {"Relative", "#!bin/sh\n", true, "bin/sh"},
    {"CarriageReturnIsPartOfTheName", "#!/bin/sh\r\n", true, "/bin/sh\r"},
    {"EndOfAShortFileWithoutNewline", "#!/bin/sh", true, "/bin/sh"},
    {"NulEndsTheName", std::string("#!/bin/sh\0x\n", 12), true, "/bin/sh"},
    {"EndedByABlankInTheLastByteOfTheHead", "#!" + LONG_NAME + " more", true, LONG_NAME},
    {"CutOffByTheEndOfTheHead", "#!" + LONG_NAME + "bcd", false, ""},
    {"ArgumentCutOffStillNamesIt", "#!/bin/sh " + std::string(300, 'x'), true, "/bin/sh"},
    {"OnlyBlanks", "#!  \t\n", false, ""},
    {"NothingAfterTheMark", "#!", false, ""},
    {"NotAScript",
     "\x7f"
     "ELF\2\1\1",
     false, ""},
    {"MarkNotAtTheStart", " #!/bin/sh\n", false, ""},
    {"Empty", "", false, ""},
};

class ScriptInterpreter : public ::testing::TestWithParam<InterpreterCase> {};

TEST_P(ScriptInterpreter, AsTheKernelReadsIt) {
  const InterpreterCase& c = GetParam();
  char interpreter[SCRIPT_HEAD_SIZE];
  size_t length = std::min(c.head.size(), SCRIPT_HEAD_SIZE);
  ASSERT_EQ(script_interpreter(c.head.data(), length, interpreter, sizeof interpreter), c.named);
  if (c.named) {
    EXPECT_EQ(std::string(interpreter), c.interpreter);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptInterpreter, ::testing::ValuesIn(interpreter_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
