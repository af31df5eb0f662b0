// SPDX-License-Identifier: MIT
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

// Runs the supervisor on work areas prepared in different states and checks what is left when the
// job server starts. A test first builds its tree, because the supervisor empties the work area
// during the launch, then starts a scripted job server whose "workarea" step counts the remaining
// entries. Waiting for "fixture ready" ensures that the count has already been written. SIGTERM
// and finish() then end the run, and the collected messages and the file system are compared with
// what the layout should give.
enum WorkAreaLayout {
  MISSING,
  EVERY_KIND_OF_ENTRY,
  LINK_TO_OUTSIDE_DIRECTORY,
  WORK_AREA_IS_A_LINK,
  LOCKED_SUBDIRECTORY,
};

struct WorkAreaCase {
  const char* name;
  WorkAreaLayout layout;
  bool unprivileged;
  std::string expected_entries;  // the fixture's report at its start
};

// googletest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const WorkAreaCase& c, std::ostream* os) { *os << c.name; }

const WorkAreaCase work_area_cases[] = {
    {"Missing", MISSING, false, "fixture workarea missing"},
    {"EveryKindOfEntryIsRemoved", EVERY_KIND_OF_ENTRY, false, "fixture workarea entries=0"},
    {"LinkToOutsideDirectoryIsRemovedNotFollowed", LINK_TO_OUTSIDE_DIRECTORY, false, "fixture workarea entries=0"},
    {"WorkAreaGivenThroughALinkIsEmptied", WORK_AREA_IS_A_LINK, false, "fixture workarea entries=0"},
    {"UnreadableSubdirectoryStaysTheRestGoes", LOCKED_SUBDIRECTORY, true, "fixture workarea entries=1"},
};

class WorkArea : public SupervisorCase, public ::testing::WithParamInterface<WorkAreaCase> {
 protected:
  void make_outside() {
    make_directory("outside");
    make_file("outside/keep.txt", "must survive\n");
  }
  void expect_outside_intact() { EXPECT_TRUE(exists(path("outside/keep.txt"))); }
};

TEST_P(WorkArea, IsEmptiedBeforeEveryStart) {
  const WorkAreaCase& c = GetParam();
  // A copy, because the link case below replaces it with the link's path; the command line and the
  // later checks use whichever path was chosen.
  std::string work = work_area();
  std::vector<std::string> expected;
  switch (c.layout) {
    case MISSING:
      // rmdir succeeds only on an empty directory, so this also checks that the test starts with
      // nothing in the work area.
      ASSERT_EQ(rmdir(work.c_str()), 0);
      expected.push_back("Cannot open " + work + ", error No such file or directory(2)");
      break;
    case EVERY_KIND_OF_ENTRY:
      make_file("work/plain.txt", "data");
      make_file("work/.hidden", "data");
      // Only "." and ".." are special to a directory read; code that skipped names by their
      // leading dots would leave this one behind.
      make_file("work/..dots", "data");
      // Removing a file needs write permission on its directory, not on the file, so mode 0400
      // must not save it.
      make_file("work/read-only", "data", 0400);
      make_directory("work/tree");
      make_directory("work/tree/deeper");
      make_file("work/tree/deeper/leaf", "data");
      make_directory("work/tree/.hidden-dir");
      make_directory("work/empty-dir");
      ASSERT_EQ(mkfifo(path("work/fifo").c_str(), 0644), 0);
      ASSERT_EQ(symlink("/nonexistent/target", path("work/dangling").c_str()), 0);
      break;
    case LINK_TO_OUTSIDE_DIRECTORY:
      make_outside();
      ASSERT_EQ(symlink(path("outside").c_str(), path("work/link").c_str()), 0);
      ASSERT_EQ(symlink(path("outside/keep.txt").c_str(), path("work/file-link").c_str()), 0);
      break;
    case WORK_AREA_IS_A_LINK:
      make_file("work/inside", "data");
      make_directory("work/sub");
      make_file("work/sub/inside", "data");
      // The link is made beside the work area, not in it: a link given as the work area is
      // followed, whereas links found inside are removed as entries.
      ASSERT_EQ(symlink(work.c_str(), path("work-link").c_str()), 0);
      work = path("work-link");
      break;
    case LOCKED_SUBDIRECTORY:
      make_file("work/plain.txt", "data");
      make_directory("work/tree");
      make_file("work/tree/leaf", "data");
      make_directory("work/locked");
      make_file("work/locked/kept", "data");
      // With write and search permission but no read, the directory cannot be listed, so "kept"
      // stays and the removal of "locked" fails as well. That leaves one entry and two messages.
      // Root would bypass the mode, hence the unprivileged run.
      ASSERT_EQ(chmod(path("work/locked").c_str(), 0300), 0);  // no read permission
      expected.push_back("Cannot open " + work + "/locked, error Permission denied(13)");
      expected.push_back("Cannot remove " + work + "/locked, error Directory not empty(39)");
      break;
  }
  Launch run;
  run.arguments = {"--workarea", work, "--server-count", "3", "--executable", fixture_binary()};
  run.script = "workarea\nready\npause";
  run.unprivileged = c.unprivileged;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  // Failure messages must come before the start message, and the fixture's count after it. The
  // missing layout thus expects three lines, the locked one four.
  expected.insert(expected.end(), {"Starting job service", c.expected_entries});
  std::vector<std::string> seen = texts();
  // Without this check, resize() would pad a short list with empty strings; with it, resize() only
  // drops later lines, such as the ready line with its varying pid.
  ASSERT_GE(seen.size(), expected.size());
  seen.resize(expected.size());
  EXPECT_EQ(seen, expected);
  if (expected[0].rfind("Cannot open", 0) == 0) {
    EXPECT_EQ(messages[0].priority, LOG_CRIT);
  }
  if (c.layout != MISSING) {
    EXPECT_TRUE(std::filesystem::is_directory(work));
  }
  // is_directory() above follows the link, while is_symlink() looks at the link itself, so
  // together they show that both link and target remain.
  if (c.layout == WORK_AREA_IS_A_LINK) {
    EXPECT_TRUE(std::filesystem::is_symlink(work));
  }
  if (c.layout == LINK_TO_OUTSIDE_DIRECTORY) {
    expect_outside_intact();
  }
  if (c.layout == LOCKED_SUBDIRECTORY) {
    ASSERT_EQ(chmod(path("work/locked").c_str(), 0700), 0);
    EXPECT_TRUE(exists(path("work/locked/kept")));
  }
}

// The names become part of the test names, so they must be unique and valid as such.
INSTANTIATE_TEST_SUITE_P(Cases, WorkArea, ::testing::ValuesIn(work_area_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a job server leaves behind is gone before the next start.
TEST_F(WorkArea, IsEmptiedAgainAtEveryRestart) {
  Launch run;
  run.arguments = standard_arguments();
  // The first start populates the work area with left.txt, .hidden and tree, then exits; without a
  // second emptying the next report would say entries=3.
  run.script = "workarea\npopulate\nexit 3\n--\nworkarea\nready\npause";
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> reports;
  for (const std::string& text : texts())
    if (text.rfind("fixture workarea", 0) == 0) reports.push_back(text);
  EXPECT_EQ(reports, (std::vector<std::string>{"fixture workarea entries=0", "fixture workarea entries=0"}));
}

// On a file system that does not report entry types (ext4 without the
// filetype feature), directories are still recognised, emptied and removed,
// and a link is still never followed.
TEST_F(WorkArea, EntriesOfUnknownTypeAreLookedUp) {
  make_directory("outside");
  make_file("outside/keep.txt", "must survive\n");
  make_directory("image");
  make_file("image/plain.txt", "data");
  make_directory("image/tree");
  make_directory("image/tree/deeper");
  make_file("image/tree/deeper/leaf", "data");
  ASSERT_EQ(symlink(path("outside").c_str(), path("image/link-to-outside").c_str()), 0);
  std::string image = path("work.img");
  // Without the filetype feature, readdir reports DT_UNKNOWN for entries. The -d option copies the
  // prepared tree into the image's root.
  std::string command =
      "mke2fs -q -F -t ext4 -O ^filetype,^has_journal -d '" + path("image") + "' '" + image + "' 4M >/dev/null 2>&1";
  if (system(command.c_str()) != 0) GTEST_SKIP() << "mke2fs (e2fsprogs) could not build an ext4 image";
  Launch run;
  run.arguments = standard_arguments();
  run.script = "workarea\nready\npause";
  run.ext4_image = image;
  run.ext4_mount_point = work_area();
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_NE(find_prefix("fixture workarea entries=0"), nullptr) << ::testing::PrintToString(texts());
  EXPECT_EQ(find_prefix("Cannot open"), nullptr);
  EXPECT_TRUE(exists(path("outside/keep.txt")));
}

// A subdirectory swapped for a link to an outside directory between the
// directory read and the open of that subdirectory: the open refuses the link
// and nothing outside the work area is touched. The supervisor is held at the
// open with ptrace while the swap is made.
TEST_F(WorkArea, SubdirectorySwappedForALinkIsNotFollowed) {
  make_directory("outside");
  make_file("outside/keep.txt", "must survive\n");
  make_directory("work/victim");
  make_file("work/victim/inside", "data");
  Launch run;
  run.arguments = standard_arguments();
  run.script = "workarea\nready\npause";
  run.traced = true;
  LAUNCH(run);
  // At the entry stop the kernel has not yet resolved the name, so a swap made now decides what
  // this openat finds.
  bool held = trace_until([&](const SyscallStop& stop) {
    return stop.entry && stop.number == SYS_openat && read_tracee_string(stop.arguments[1]) == "victim";
  });
  ASSERT_TRUE(held) << "the supervisor never opened the subdirectory";
  ASSERT_EQ(rename(path("work/victim").c_str(), path("moved-victim").c_str()), 0);
  ASSERT_EQ(symlink(path("outside").c_str(), path("work/victim").c_str()), 0);
  // The held openat continues only from here, so both halves of the swap must be complete.
  detach();
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(texts_without_fixture()[0], "Cannot open " + work_area() + "/victim, error Not a directory(20)");
  EXPECT_TRUE(exists(path("outside/keep.txt")));
  EXPECT_TRUE(exists(path("moved-victim/inside")));
}

}  // namespace
