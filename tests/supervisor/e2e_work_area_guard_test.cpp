// SPDX-License-Identifier: MIT
// What the work area cleanup must never reach: the root directory, the
// working directory, the executable (by its name and by the file its links
// lead to) and the interpreter it names when it is a script, the
// supervisor's own program, what is mounted inside the work
// area and a work area that another supervisor uses. Every case whose faulty
// run could empty "/" or a program's directory runs in a throwaway root.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

const char* const NOT_EMPTIED_SUFFIX =
    " not emptied: it holds the root directory, the working directory or the executable";

struct RefusalCase {
  const char* name;
  const char* work_area;
  const char* working_directory;
  const char* executable;
  const char* message;
  bool proc = false;  // the supervisor finds its own program in /proc, not by the name it was run as
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* ROOT = "Work area is the root directory";
constexpr const char* WORKING = "Work area holds the working directory";
constexpr const char* EXECUTABLE = "Work area holds the executable";
constexpr const char* OWN_PROGRAM = "Work area holds the supervisor's own program";
constexpr const char* JOB = "/opt/job/bin/fixture-server";

const RefusalCase refusal_cases[] = {
    {"Root", "/", "/home/op", JOB, ROOT},
    {"DoubleSlash", "//", "/home/op", JOB, ROOT},
    {"UpFromUsr", "/usr/..", "/home/op", JOB, ROOT},
    {"LinkToRoot", "/to-root", "/home/op", JOB, ROOT},
    {"RelativeUpToRoot", "../..", "/home/op", JOB, ROOT},
    {"CurrentDirectory", "/home/op", "/home/op", JOB, WORKING},
    {"CurrentDirectoryAsDot", ".", "/home/op", JOB, WORKING},
    {"AncestorOfCurrentDirectory", "/home", "/home/op", JOB, WORKING},
    {"LinkToAncestorOfCurrentDirectory", "/to-home", "/home/op", JOB, WORKING},
    {"ExecutableDirectory", "/opt/job/bin", "/home/op", JOB, EXECUTABLE},
    {"AncestorOfExecutable", "/opt", "/home/op", JOB, EXECUTABLE},
    {"RelativeExecutableDirectory", "/opt/job/bin", "/opt/job", "bin/fixture-server", EXECUTABLE},
    {"ExecutableIsALinkIntoIt", "/srv/app", "/home/op", "/opt/links/job", EXECUTABLE},
    {"ExecutableIsAChainOfRelativeLinksIntoIt", "/srv/app", "/home/op", "/srv/links/chain", EXECUTABLE},
    {"AncestorOfTheExecutableLinkTarget", "/srv", "/home/op", "/opt/links/job", EXECUTABLE},
    {"ExecutableIsALinkTooLongToJoinToItsDirectory", "/srv/app", "/home/op", "/opt/links/long", EXECUTABLE},
    {"ExecutableBehindADirectoryLinkIntoIt", "/srv/app", "/home/op", "/opt/to-app/job", EXECUTABLE},
    {"AncestorBehindADirectoryLinkOfTheExecutable", "/srv", "/home/op", "/opt/to-app/job", EXECUTABLE},
    {"OwnProgramDirectory", "/bin", "/home/op", JOB, OWN_PROGRAM},
    {"OwnProgramDirectoryFoundInProc", "/bin", "/home/op", JOB, OWN_PROGRAM, true},
};

class WorkAreaRefusal : public SupervisorCase, public ::testing::WithParamInterface<RefusalCase> {};

// Refused like a command-line error: one critical message, status 4, and
// nothing read, removed or started.
TEST_P(WorkAreaRefusal, AtStartUpNothingIsTouched) {
  const RefusalCase& c = GetParam();
  Launch run;
  run.arguments = {"--workarea", c.work_area, "--server-count", "3", "--executable", c.executable};
  run.script = "ready\npause";
  run.working_directory = c.working_directory;
  run.throwaway_root = true;
  run.throwaway_directories = {"/home/op", "/usr/share", "/opt/links", "/srv/links"};
  run.throwaway_files = {"/home/op/panic.txt", "/home/op/operator.txt", "/srv/app/job", "/srv/app/data.txt"};
  // The job's links: the last component of a name, a relative chain whose
  // first target would name a missing file if it were taken from the
  // working directory, a target that does not fit in one path together with
  // its link's directory, and a directory of the path.
  std::string long_target;
  for (int i = 0; i < 2036; ++i) long_target += "./";
  long_target += "../../srv/app/job";
  run.throwaway_links = {{"/to-root", "/"},
                         {"/to-home", "/home"},
                         {"/opt/links/job", "/srv/app/job"},
                         {"/srv/links/chain", "job"},
                         {"/srv/links/job", "../app/job"},
                         {"/opt/links/long", long_target},
                         {"/opt/to-app", "/srv/app"}};
  run.throwaway_proc = c.proc;
  LAUNCH(run);
  // A supervisor that accepted the work area is stopped at once, so that the
  // case fails on what it removed rather than at its deadline.
  ASSERT_TRUE(wait_until([&] { return supervisor_exited || find_prefix("Starting job service") != nullptr; }));
  if (!supervisor_exited) send(SIGTERM);
  EXPECT_EQ(finish(), 4);
  ASSERT_EQ(texts(), std::vector<std::string>{c.message});
  EXPECT_EQ(messages[0].priority, LOG_CRIT);
  for (const char* kept : {"/keep.txt", "/bin/brisklet-supervisor", "/bin/fixture-server", JOB, "/home/op/panic.txt",
                           "/home/op/operator.txt", "/usr/share", "/to-root", "/srv/app/job", "/srv/app/data.txt",
                           "/opt/links/job", "/srv/links/chain", "/opt/to-app"})
    EXPECT_TRUE(exists(seen_by_supervisor(kept))) << kept;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A person who tries a work area by hand at a terminal reads why it was
// refused; a pipe stays silent, and with "--log-stderr" the log line is the
// one copy.
struct RefusalShownCase {
  const char* name;
  const char* work_area;
  bool log_stderr;
  bool terminal;
  const char* standard_error;
};

void PrintTo(const RefusalShownCase& c, std::ostream* os) { *os << c.name; }

const RefusalShownCase refusal_shown_cases[] = {
    {"RootAtATerminal", "/", false, true, "brisklet-supervisor: Work area is the root directory\n"},
    {"OwnProgramAtATerminal", "/bin", false, true,
     "brisklet-supervisor: Work area holds the supervisor's own program\n"},
    {"ExecutableAtATerminal", "/opt", false, true, "brisklet-supervisor: Work area holds the executable\n"},
    {"PipeStaysSilent", "/", false, false, ""},
    {"LogStderrAtATerminalPrintsItOnce", "/", true, true,
     "<2>com.vantorel.brisklet: Work area is the root directory\n"},
};

class WorkAreaRefusalShown : public SupervisorCase, public ::testing::WithParamInterface<RefusalShownCase> {};

TEST_P(WorkAreaRefusalShown, OnStandardErrorAtATerminal) {
  const RefusalShownCase& c = GetParam();
  Launch run;
  run.arguments = {"--workarea", c.work_area, "--server-count", "3", "--executable", JOB};
  if (c.log_stderr) run.arguments.push_back("--log-stderr");
  run.script = "ready\npause";
  run.working_directory = "/home/op";
  run.throwaway_root = true;
  run.throwaway_directories = {"/home/op"};
  run.stderr_terminal = c.terminal;
  run.output_expected = true;
  LAUNCH(run);
  ASSERT_TRUE(wait_until([&] { return supervisor_exited || find_prefix("Starting job service") != nullptr; }));
  if (!supervisor_exited) send(SIGTERM);
  EXPECT_EQ(finish(), 4);
  EXPECT_EQ(standard_error, c.standard_error);
  EXPECT_EQ(standard_output, "");
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(texts());
  EXPECT_EQ(messages[0].priority, LOG_CRIT);
  EXPECT_TRUE(exists(seen_by_supervisor("/bin/brisklet-supervisor")));
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaRefusalShown, ::testing::ValuesIn(refusal_shown_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReplacedCase {
  const char* name;
  bool exists_at_start;
  const char* link_target;
};

void PrintTo(const ReplacedCase& c, std::ostream* os) { *os << c.name; }

const ReplacedCase replaced_cases[] = {
    {"ReplacedByLinkToRoot", true, "/"},
    {"AppearsAsLinkToRoot", false, "/"},
    {"ReplacedByLinkToAncestorOfCurrentDirectory", true, "/home"},
    {"ReplacedByLinkToOwnProgramDirectory", true, "/bin"},
};

class WorkAreaReplaced : public SupervisorCase, public ::testing::WithParamInterface<ReplacedCase> {};

// Checked again at every start on the directory actually opened: the
// restart after the swap logs the refusal and still starts the job server.
TEST_P(WorkAreaReplaced, BetweenTwoStartsIsNotEmptied) {
  const ReplacedCase& c = GetParam();
  Launch run;
  run.arguments = {"--workarea", "/work", "--server-count", "3", "--executable", JOB};
  run.script = "workarea\nready\nawait-usr1\nexit 3\n--\nready\npause";
  run.working_directory = "/home/op";
  run.throwaway_root = true;
  run.throwaway_directories = {"/home/op"};
  if (c.exists_at_start) run.throwaway_directories.push_back("/work");
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture awaiting SIGUSR1"));
  if (c.exists_at_start) {
    ASSERT_EQ(rename(seen_by_supervisor("/work").c_str(), seen_by_supervisor("/old-work").c_str()), 0);
  }
  ASSERT_EQ(symlink(c.link_target, seen_by_supervisor("/work").c_str()), 0);
  ASSERT_FALSE(job_groups.empty());
  ASSERT_EQ(kill(-job_groups[0], SIGUSR1), 0);
  ASSERT_TRUE(wait_for_prefix("fixture ready start=2"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  const LogMessage* refusal = find_prefix(std::string("Work area /work") + NOT_EMPTIED_SUFFIX);
  ASSERT_NE(refusal, nullptr) << ::testing::PrintToString(texts());
  EXPECT_EQ(refusal->priority, LOG_CRIT);
  for (const char* kept : {"/keep.txt", "/bin/brisklet-supervisor", JOB, "/home/op/fixture.starts", "/work"})
    EXPECT_TRUE(exists(seen_by_supervisor(kept))) << kept;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaReplaced, ::testing::ValuesIn(replaced_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MovedCase {
  const char* name;
  const char* moved;  // a directory moved into the work area, /work, while the job server runs
  const char* kept;   // what it holds, checked after the run at its new place
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

const MovedCase moved_cases[] = {
    {"WorkingDirectory", "/home/op", "/work/op/fixture.starts"},
    {"AncestorOfWorkingDirectory", "/home", "/work/home/op/fixture.starts"},
    {"OwnProgramDirectory", "/bin", "/work/bin/brisklet-supervisor"},
};

class WorkAreaMovedInto : public SupervisorCase, public ::testing::WithParamInterface<MovedCase> {};

// A directory that no name leads to, the working directory or the one of
// the supervisor's own program, moved into the work area between two
// starts: /proc names it anew, and the next cleanup leaves the work area
// alone, however little it looks again at what has not moved.
TEST_P(WorkAreaMovedInto, BetweenTwoStartsKeepsItFromBeingEmptied) {
  const MovedCase& c = GetParam();
  Launch run;
  run.arguments = {"--workarea", "/work", "--server-count", "3", "--executable", JOB};
  run.script = "ready\nawait-usr1\nexit 3\n--\nready\npause";
  run.working_directory = "/home/op";
  run.throwaway_root = true;
  run.throwaway_proc = true;
  run.throwaway_directories = {"/home/op", "/work"};
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture awaiting SIGUSR1"));
  std::string moved = c.moved;
  std::string target = seen_by_supervisor("/work" + moved.substr(moved.rfind('/')));
  ASSERT_EQ(rename(seen_by_supervisor(c.moved).c_str(), target.c_str()), 0);
  ASSERT_FALSE(job_groups.empty());
  ASSERT_EQ(kill(-job_groups[0], SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return supervisor_exited || find_prefix("fixture ready start=2") != nullptr; }))
      << ::testing::PrintToString(texts());
  if (!supervisor_exited) send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  const LogMessage* refusal = find_prefix(std::string("Work area /work") + NOT_EMPTIED_SUFFIX);
  ASSERT_NE(refusal, nullptr) << ::testing::PrintToString(texts());
  EXPECT_EQ(refusal->priority, LOG_CRIT);
  EXPECT_TRUE(exists(seen_by_supervisor(c.kept))) << c.kept;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaMovedInto, ::testing::ValuesIn(moved_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class WorkAreaExecutableLink : public SupervisorCase {};

// The executable's link is followed anew before every start: pointed into the
// work area while the job server runs, it keeps the next cleanup from
// emptying the work area, and the job server is started from there all the
// same.
TEST_F(WorkAreaExecutableLink, TurnedIntoTheWorkAreaBetweenTwoStartsKeepsItFromBeingEmptied) {
  Launch run;
  run.arguments = {"--workarea", "/srv/app", "--server-count", "3", "--executable", "/opt/links/job"};
  run.script = "ready\nawait-usr1\nexit 3\n--\nready\npause";
  run.working_directory = "/home/op";
  run.throwaway_root = true;
  run.throwaway_directories = {"/home/op", "/opt/links", "/srv/app"};
  run.throwaway_links = {{"/opt/links/job", JOB}};
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture awaiting SIGUSR1"));
  std::filesystem::copy_file(fixture_binary(), seen_by_supervisor("/srv/app/job"));
  std::ofstream(seen_by_supervisor("/srv/app/data.txt")) << "must survive\n";
  std::string next = seen_by_supervisor("/opt/links/next");
  ASSERT_EQ(symlink("/srv/app/job", next.c_str()), 0);
  ASSERT_EQ(rename(next.c_str(), seen_by_supervisor("/opt/links/job").c_str()), 0);
  ASSERT_FALSE(job_groups.empty());
  ASSERT_EQ(kill(-job_groups[0], SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return supervisor_exited || find_prefix("fixture ready start=2") != nullptr; }))
      << ::testing::PrintToString(texts());
  if (!supervisor_exited) send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  const LogMessage* refusal = find_prefix(std::string("Work area /srv/app") + NOT_EMPTIED_SUFFIX);
  ASSERT_NE(refusal, nullptr) << ::testing::PrintToString(texts());
  EXPECT_EQ(refusal->priority, LOG_CRIT);
  EXPECT_NE(find_prefix("fixture ready start=2"), nullptr) << ::testing::PrintToString(texts());
  for (const char* kept : {"/srv/app/job", "/srv/app/data.txt", "/opt/links/job", JOB})
    EXPECT_TRUE(exists(seen_by_supervisor(kept))) << kept;
}

// A job server that is a script outside the work area, whose first line
// names an interpreter inside it. "{w}" stands for the work area, "{d}" for
// the case directory, the supervisor's working directory.
struct InterpreterCase {
  const char* name;
  const char* first_line;
  std::vector<std::pair<std::string, std::string>> links;  // {link, target}, below the case directory
};

void PrintTo(const InterpreterCase& c, std::ostream* os) { *os << c.name; }

const InterpreterCase interpreter_cases[] = {
    {"InsideTheWorkArea", "#!{w}/bin/fixture-server\n", {}},
    {"BlanksTabsAndAnArgument", "#! \t{w}/bin/fixture-server \t-x\n", {}},
    {"WithoutNewlineAtTheEndOfTheFile", "#!{w}/bin/fixture-server", {}},
    {"RelativeToTheWorkingDirectory", "#!work/bin/fixture-server\n", {}},
    {"DeepInside", "#!{w}/deep/er/fixture-server\n", {}},
    {"ALinkIntoTheWorkArea", "#!{d}/links/interpreter\n", {{"links/interpreter", "{w}/bin/fixture-server"}}},
    {"BehindADirectoryLinkIntoTheWorkArea", "#!{d}/to-bin/fixture-server\n", {{"to-bin", "{w}/bin"}}},
};

class ScriptCase : public SupervisorCase {
 protected:
  std::string expand(std::string text) const {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{w}", work_area()}, {"{d}", directory}}) {
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), value);
    }
    return text;
  }

  // The interpreter: a copy of the fixture, which runs the case's script
  // whatever its command line.
  void place_interpreter(const std::string& relative) {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    std::filesystem::copy_file(fixture_binary(), path(relative));
  }

  std::vector<std::string> arguments() const {
    return {"--workarea", work_area(), "--server-count", "3", "--executable", path("job")};
  }
};

class WorkAreaInterpreter : public ScriptCase, public ::testing::WithParamInterface<InterpreterCase> {};

// The kernel runs the interpreter the script names: removing it makes every
// start fail. A work area that holds it is refused like one that holds the
// executable, and nothing in it is removed.
TEST_P(WorkAreaInterpreter, InsideTheWorkAreaIsRefusedAtStartUp) {
  const InterpreterCase& c = GetParam();
  place_interpreter("work/bin/fixture-server");
  place_interpreter("work/deep/er/fixture-server");
  make_directory("links");
  for (const auto& [link, target] : c.links) ASSERT_EQ(symlink(expand(target).c_str(), path(link).c_str()), 0);
  make_file("job", expand(c.first_line), 0755);
  Launch run;
  run.arguments = arguments();
  run.script = "ready\npause";
  LAUNCH(run);
  ASSERT_TRUE(wait_until([&] { return supervisor_exited || find_prefix("Starting job service") != nullptr; }));
  if (!supervisor_exited) send(SIGTERM);
  EXPECT_EQ(finish(), 4);
  EXPECT_EQ(texts(), std::vector<std::string>{"Work area holds the executable"});
  for (const char* kept : {"work/bin/fixture-server", "work/deep/er/fixture-server", "job"})
    EXPECT_TRUE(exists(path(kept))) << kept;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaInterpreter, ::testing::ValuesIn(interpreter_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ScriptChangeCase {
  const char* name;
  bool replaced;  // a new file renamed over the script, or the script rewritten in place
};

void PrintTo(const ScriptChangeCase& c, std::ostream* os) { *os << c.name; }

const ScriptChangeCase script_change_cases[] = {
    {"ReplacedByANewFile", true},
    {"RewrittenInPlace", false},
};

class WorkAreaScriptChanged : public ScriptCase, public ::testing::WithParamInterface<ScriptChangeCase> {};

// The first line is read anew before every start: pointed into the work
// area while the job server runs, it keeps the next cleanup from emptying
// the work area, and the job server is started from there all the same.
TEST_P(WorkAreaScriptChanged, ToAnInterpreterInsideBetweenTwoStartsKeepsItFromBeingEmptied) {
  place_interpreter("interpreters/fixture-server");
  make_file("job", "#!" + path("interpreters/fixture-server") + "\n", 0755);
  Launch run;
  run.arguments = arguments();
  run.script = "ready\nawait-usr1\nexit 3\n--\nready\npause";
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture awaiting SIGUSR1"));
  place_interpreter("work/bin/fixture-server");
  make_file("work/data.txt", "must survive\n");
  std::string first_line = "#!" + work_area() + "/bin/fixture-server\n";
  if (GetParam().replaced) {
    make_file("job.next", first_line, 0755);
    ASSERT_EQ(rename(path("job.next").c_str(), path("job").c_str()), 0);
  } else {
    std::ofstream(path("job"), std::ios::in | std::ios::out) << first_line;
  }
  ASSERT_FALSE(job_groups.empty());
  ASSERT_EQ(kill(-job_groups[0], SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return supervisor_exited || find_prefix("fixture ready start=2") != nullptr; }))
      << ::testing::PrintToString(texts());
  if (!supervisor_exited) send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  const LogMessage* refusal = find_prefix("Work area " + work_area() + NOT_EMPTIED_SUFFIX);
  ASSERT_NE(refusal, nullptr) << ::testing::PrintToString(texts());
  EXPECT_EQ(refusal->priority, LOG_CRIT);
  EXPECT_NE(find_prefix("fixture ready start=2"), nullptr) << ::testing::PrintToString(texts());
  for (const char* kept : {"work/bin/fixture-server", "work/data.txt"}) EXPECT_TRUE(exists(path(kept))) << kept;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaScriptChanged, ::testing::ValuesIn(script_change_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MountCase {
  const char* name;
  std::vector<MountStep> (*mounts)(const std::string& case_directory);
  const char* mount_point;  // below the work area
  const char* kept;         // a file behind the mount point, absolute below the case directory
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class WorkAreaMounts : public SupervisorCase, public ::testing::WithParamInterface<MountCase> {};

std::vector<MountStep> tmpfs_inside(const std::string& d) {
  return {{MountStep::TMPFS, "", d + "/work/tmpfs"}, {MountStep::EMPTY_FILE, "", d + "/work/tmpfs/keep.txt"}};
}
std::vector<MountStep> deep_tmpfs_inside(const std::string& d) {
  return {{MountStep::TMPFS, "", d + "/work/a/b/tmpfs"}, {MountStep::EMPTY_FILE, "", d + "/work/a/b/tmpfs/keep.txt"}};
}
std::vector<MountStep> bind_from_other_file_system(const std::string& d) {
  return {{MountStep::TMPFS, "", d + "/other"},
          {MountStep::EMPTY_FILE, "", d + "/other/keep.txt"},
          {MountStep::BIND, d + "/other", d + "/work/bound"}};
}
std::vector<MountStep> bind_from_same_file_system(const std::string& d) {
  return {{MountStep::BIND, d + "/outside", d + "/work/bound"}};
}
std::vector<MountStep> bind_of_a_file(const std::string& d) {
  return {{MountStep::BIND, d + "/outside/keep.txt", d + "/work/bound-file"}};
}

const MountCase mount_cases[] = {
    {"Tmpfs", tmpfs_inside, "tmpfs", "/work/tmpfs/keep.txt"},
    {"TmpfsDeepInside", deep_tmpfs_inside, "a/b/tmpfs", "/work/a/b/tmpfs/keep.txt"},
    {"BindFromOtherFileSystem", bind_from_other_file_system, "bound", "/other/keep.txt"},
    {"BindFromSameFileSystem", bind_from_same_file_system, "bound", "/outside/keep.txt"},
    {"BindOfAFile", bind_of_a_file, "bound-file", "/outside/keep.txt"},
};

// A mount point is reported, never entered nor removed; everything else
// around it goes.
TEST_P(WorkAreaMounts, AreNeitherEnteredNorRemoved) {
  const MountCase& c = GetParam();
  make_directory("outside");
  make_file("outside/keep.txt", "must survive\n");
  make_directory("outside/sub");
  make_file("outside/sub/inner.txt", "must survive\n");
  make_directory("other");
  make_directory("work/tmpfs");
  make_directory("work/bound");
  make_directory("work/a");
  make_directory("work/a/b");
  make_directory("work/a/b/tmpfs");
  make_file("work/a/b/plain.txt", "data");
  make_file("work/bound-file", "");
  make_file("work/plain.txt", "data");
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  run.mounts = c.mounts(directory);
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  std::string mount_point = work_area() + "/" + c.mount_point;
  EXPECT_TRUE(exists(seen_by_supervisor(directory + c.kept))) << c.kept;
  EXPECT_TRUE(exists(seen_by_supervisor(mount_point)));
  EXPECT_FALSE(exists(seen_by_supervisor(work_area() + "/plain.txt")));
  EXPECT_FALSE(exists(seen_by_supervisor(work_area() + "/a/b/plain.txt")));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  const LogMessage* report = find_prefix("Not removing mount point " + mount_point);
  ASSERT_NE(report, nullptr) << ::testing::PrintToString(texts());
  EXPECT_EQ(report->text, "Not removing mount point " + mount_point);
  EXPECT_EQ(report->priority, LOG_CRIT);
  EXPECT_TRUE(exists(path("outside/keep.txt")));
  EXPECT_TRUE(exists(path("outside/sub/inner.txt")));
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaMounts, ::testing::ValuesIn(mount_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A work area named by a link that lives on one mount and leads to a
// directory on another: the mount the cleanup stays on is the one of the
// directory opened, never the link's. Taken from the link, every entry would
// look like a mount point and nothing would be removed.
struct LinkAcrossMountsCase {
  const char* name;
  std::vector<MountStep> (*mounts)(const std::string& case_directory);
};

void PrintTo(const LinkAcrossMountsCase& c, std::ostream* os) { *os << c.name; }

std::vector<MountStep> tmpfs_behind_link(const std::string& d) {
  return {{MountStep::TMPFS, "", d + "/target"},
          {MountStep::EMPTY_FILE, "", d + "/target/plain.txt"},
          {MountStep::EMPTY_FILE, "", d + "/target/.hidden"}};
}
std::vector<MountStep> bind_behind_link(const std::string& d) {
  return {{MountStep::BIND, d + "/source", d + "/target"}};
}

const LinkAcrossMountsCase link_across_mounts_cases[] = {
    {"TmpfsBehindTheLink", tmpfs_behind_link},
    {"BindMountOfTheSameFileSystemBehindTheLink", bind_behind_link},
};

class WorkAreaLinkAcrossMounts : public SupervisorCase, public ::testing::WithParamInterface<LinkAcrossMountsCase> {};

TEST_P(WorkAreaLinkAcrossMounts, DirectoryItLeadsToIsEmptied) {
  make_directory("target");
  make_directory("source");
  make_file("source/plain.txt", "data");
  make_directory("source/tree");
  make_file("source/tree/leaf", "data");
  std::string work = path("work-link");
  ASSERT_EQ(symlink(path("target").c_str(), work.c_str()), 0);
  Launch run;
  run.arguments = {"--workarea", work, "--server-count", "3", "--executable", fixture_binary()};
  run.script = "workarea\nready\npause";
  run.mounts = GetParam().mounts(directory);
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_NE(find_prefix("fixture workarea entries=0"), nullptr) << ::testing::PrintToString(texts());
  EXPECT_EQ(find_prefix("Not removing mount point"), nullptr) << ::testing::PrintToString(texts());
  EXPECT_EQ(find_prefix("Cannot"), nullptr) << ::testing::PrintToString(texts());
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaLinkAcrossMounts, ::testing::ValuesIn(link_across_mounts_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class WorkAreaGuard : public SupervisorCase {};

// Every removal that fails is logged with the entry's path, and the
// cleanup goes on with the next entry.
TEST_F(WorkAreaGuard, FailedRemovalsOnAReadOnlyWorkAreaAreLogged) {
  make_directory("source");
  make_file("source/plain.txt", "data");
  make_file("source/.hidden", "data");
  make_directory("source/tree");
  make_file("source/tree/leaf", "data");
  Launch run;
  run.arguments = standard_arguments();
  run.script = "ready\npause";
  run.mounts = {{MountStep::READ_ONLY_BIND, path("source"), work_area()}};
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  std::vector<std::string> failures;
  for (const LogMessage& message : messages) {
    if (message.text.rfind("Cannot remove ", 0) != 0) continue;
    EXPECT_EQ(message.priority, LOG_CRIT);
    failures.push_back(message.text);
  }
  std::sort(failures.begin(), failures.end());
  std::string suffix = ", error Read-only file system(30)";
  std::vector<std::string> expected = {
      "Cannot remove " + work_area() + "/.hidden" + suffix, "Cannot remove " + work_area() + "/plain.txt" + suffix,
      "Cannot remove " + work_area() + "/tree" + suffix, "Cannot remove " + work_area() + "/tree/leaf" + suffix};
  EXPECT_EQ(failures, expected);
  for (const char* kept : {"source/plain.txt", "source/.hidden", "source/tree/leaf"})
    EXPECT_TRUE(exists(path(kept))) << kept;
}

// The second supervisor on a work area stops before touching anything; the
// first one's job server and its files are left alone.
TEST_F(WorkAreaGuard, SecondSupervisorOnTheSameWorkAreaIsRefused) {
  Launch run;
  run.arguments = standard_arguments();
  run.script = "populate\nready\npause";
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  size_t before = messages.size();
  EXPECT_EQ(run_beside(standard_arguments()), 1);
  std::vector<std::string> all = texts();
  std::vector<std::string> second(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(second, std::vector<std::string>{"Work area is in use by another supervisor"});
  EXPECT_EQ(messages.back().priority, LOG_CRIT);
  EXPECT_TRUE(exists(work_area() + "/left.txt"));
  EXPECT_TRUE(exists(work_area() + "/tree/deeper/leaf.txt"));
  ASSERT_FALSE(job_groups.empty());
  EXPECT_EQ(kill(-job_groups[0], 0), 0) << "the first supervisor's job server is gone";
  struct stat starts;
  ASSERT_EQ(stat(path("fixture.starts").c_str(), &starts), 0);
  EXPECT_EQ(starts.st_size, 1) << "a second job server was started";
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
}

// A chain of `depth` directories named "d" below `base`, made through
// descriptors since its path is far beyond PATH_MAX.
void make_chain(const std::string& base, int depth) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
}

// Removes such a chain one level at a time from the top: the second level
// takes the first one's place.
void remove_chain(const std::string& base) {
  int top = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  for (;;) {
    int first = openat(top, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (first < 0) break;
    bool deeper = renameat(first, "d", top, "next") == 0;
    close(first);
    ASSERT_EQ(unlinkat(top, "d", AT_REMOVEDIR), 0);
    if (!deeper) break;
    ASSERT_EQ(renameat(top, "next", top, "d"), 0);
  }
  close(top);
}

struct DepthCase {
  const char* name;
  long open_file_limit;
  long bound_kib;
  bool all_levels_open;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

const DepthCase depth_cases[] = {
    {"EveryLevelOpens", 20000, 64 * 1024, true},
    {"DescriptorsRunOut", 512, 8 * 1024, false},
};

class WorkAreaDepth : public SupervisorCase, public ::testing::WithParamInterface<DepthCase> {};

// A tree 10,000 levels deep costs memory in proportion to its path, not to
// depth times path. The figure is the supervisor's peak resident set once
// its job server runs, checked against the same supervisor on an empty work
// area (a sanitized build's own footprint is far above the bound) and, for a
// plain build, also as it stands.
TEST_P(WorkAreaDepth, PeakMemoryStaysBounded) {
  const DepthCase& c = GetParam();
  Launch run;
  run.arguments = standard_arguments();
  run.script = "workarea\nready\npause";
  run.open_file_limit = c.open_file_limit;
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  long baseline = peak_rss_kib();
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  prepare_next_launch();

  ASSERT_NO_FATAL_FAILURE(make_chain(work_area(), 10000));
  LAUNCH(run);
  ASSERT_TRUE(wait_for_prefix("fixture ready"));
  long peak = peak_rss_kib();
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  ASSERT_GT(baseline, 0);
  ASSERT_GT(peak, 0);
  RecordProperty("peak_kib", static_cast<int>(peak));
  RecordProperty("empty_work_area_peak_kib", static_cast<int>(baseline));
  EXPECT_LT(peak - baseline, c.bound_kib) << "peak " << peak << " KiB, empty work area " << baseline << " KiB";
#if !defined(BRISKLET_SANITIZED)
  EXPECT_LT(peak, c.bound_kib);
#endif
  if (c.all_levels_open) {
    EXPECT_NE(find_prefix("fixture workarea entries=0"), nullptr) << ::testing::PrintToString(texts());
  } else {
    std::string failure;
    for (const std::string& text : texts())
      if (text.rfind("Cannot open ", 0) == 0) failure = text;
    EXPECT_NE(failure.find(", error Too many open files(24)"), std::string::npos) << failure;
    EXPECT_TRUE(exists(work_area() + "/d/d/d"));
  }
  ASSERT_NO_FATAL_FAILURE(remove_chain(work_area()));
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkAreaDepth, ::testing::ValuesIn(depth_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
