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

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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
  clean_work_area((root + "/work").c_str(), executable.c_str());
  EXPECT_EQ(contents(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaCleanup, ::testing::ValuesIn(cleanup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A work area that is not there is reported and nothing else happens.
TEST(WorkAreaCleanupMissing, IsNoFailure) {
  clean_work_area("/nonexistent/brisklet-work-area", "/bin/true");
  SUCCEED();
}

}  // namespace
