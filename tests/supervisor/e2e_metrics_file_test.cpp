// SPDX-License-Identifier: MIT
// The metrics file as node_exporter's textfile collector reads it: always a
// whole file, its values following the job server's life, written through
// nothing that was planted beside it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

using Samples = std::map<std::string, std::string>;

const std::vector<std::string> metric_names = {
    "brisklet_supervisor_running",           "brisklet_supervisor_start_time_seconds",
    "brisklet_supervisor_gave_up",           "brisklet_job_server_up",
    "brisklet_job_server_starts_total",      "brisklet_job_server_ends_total",
    "brisklet_job_server_last_exit_code",    "brisklet_job_server_start_time_seconds",
    "brisklet_job_server_error_lines_total", "brisklet_job_server_stdout_bytes_total",
};

const char* const ENDS_EXIT = "brisklet_job_server_ends_total{how=\"exit\"}";
const char* const ENDS_SIGNAL = "brisklet_job_server_ends_total{how=\"signal\"}";
const char* const ENDS_START_FAILURE = "brisklet_job_server_ends_total{how=\"start_failure\"}";

std::string read_file(const std::string& name) {
  std::ifstream file(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The samples of a whole file in the text format: every line ends with a
// newline, every name has its HELP and TYPE before its samples, exactly the
// names above and the three ends. An empty map for anything else.
Samples parse_metrics(const std::string& text, std::string* problem) {
  Samples samples;
  if (text.empty() || text.back() != '\n') {
    *problem = "not a whole file: \"" + text + "\"";
    return {};
  }
  std::set<std::string> helped, typed;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "#") {
      std::string name;
      words >> name;
      (second == "HELP" ? helped : typed).insert(name);
      continue;
    }
    std::string name = first.substr(0, first.find('{'));
    if (helped.count(name) == 0 || typed.count(name) == 0) {
      *problem = "no HELP or TYPE before " + line;
      return {};
    }
    samples[first] = second;
  }
  std::set<std::string> names(metric_names.begin(), metric_names.end());
  if (helped != names || typed != names || samples.size() != metric_names.size() + 2) {
    *problem = "not exactly the metrics promised:\n" + text;
    return {};
  }
  return samples;
}

int64_t value_of(const Samples& samples, const std::string& name) {
  auto found = samples.find(name);
  return found == samples.end() ? INT64_MIN : std::stoll(found->second);
}

// The figures a case checks; the times are checked apart.
struct Figures {
  int64_t running, gave_up, up, starts, exits, signals, start_failures, last_exit_code, error_lines, stdout_bytes;
  bool operator==(const Figures& other) const = default;
};

void PrintTo(const Figures& f, std::ostream* os) {
  *os << "running " << f.running << ", gave_up " << f.gave_up << ", up " << f.up << ", starts " << f.starts
      << ", ends exit/signal/start_failure " << f.exits << "/" << f.signals << "/" << f.start_failures
      << ", last_exit_code " << f.last_exit_code << ", error_lines " << f.error_lines << ", stdout_bytes "
      << f.stdout_bytes;
}

Figures figures_of(const Samples& samples) {
  return {value_of(samples, "brisklet_supervisor_running"),
          value_of(samples, "brisklet_supervisor_gave_up"),
          value_of(samples, "brisklet_job_server_up"),
          value_of(samples, "brisklet_job_server_starts_total"),
          value_of(samples, ENDS_EXIT),
          value_of(samples, ENDS_SIGNAL),
          value_of(samples, ENDS_START_FAILURE),
          value_of(samples, "brisklet_job_server_last_exit_code"),
          value_of(samples, "brisklet_job_server_error_lines_total"),
          value_of(samples, "brisklet_job_server_stdout_bytes_total")};
}

std::vector<std::string> directory_entries(const std::string& name) {
  std::vector<std::string> entries;
  DIR* directory = opendir(name.c_str());
  if (directory == nullptr) return entries;
  while (dirent* entry = readdir(directory)) {
    std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") entries.push_back(entry_name);
  }
  closedir(directory);
  return entries;
}

long count_of(const std::vector<std::string>& texts, const std::string& text) {
  return std::count(texts.begin(), texts.end(), text);
}

std::vector<std::string> restart_sequence(const std::string& end) {
  std::vector<std::string> expected = {"Starting job service"};
  for (int restart = 1; restart <= 6; ++restart) {
    expected.push_back(end);
    expected.push_back("Stopping job service");
    expected.push_back(restart < 6 ? "Starting job service" : "Job service failing too frequently");
  }
  return expected;
}

class MetricsFile : public SupervisorCase {
 protected:
  void SetUp() override {
    SupervisorCase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    make_directory("metrics");
    metrics_path = path("metrics/brisklet.prom");
    renames = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(renames, 0);
    ASSERT_GE(inotify_add_watch(renames, path("metrics").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  }

  void TearDown() override {
    if (renames >= 0) close(renames);
    SupervisorCase::TearDown();
  }

  std::vector<std::string> arguments_with_file() const {
    std::vector<std::string> arguments = standard_arguments();
    arguments.insert(arguments.end(), {"--metrics-file", metrics_path});
    return arguments;
  }

  Samples current() const {
    std::string problem;
    Samples samples = parse_metrics(read_file(metrics_path), &problem);
    EXPECT_FALSE(samples.empty()) << problem;
    return samples;
  }

  // Waits, waking at every file that lands in the metrics directory, until
  // the file's figures satisfy `done`.
  bool wait_for_file(const std::function<bool(const Figures&)>& done) {
    return wait_until(
        [&] {
          char events[4096];
          while (read(renames, events, sizeof events) > 0) {}
          std::string problem;
          Samples samples = parse_metrics(read_file(metrics_path), &problem);
          return !samples.empty() && done(figures_of(samples));
        },
        renames);
  }

  std::string metrics_path;
  int renames = -1;
};

// From start-up to the stop: the start, output counted but written only by
// the timer (and then no timer while the job server is quiet), a job server
// killed and restarted, and the file the stop leaves.
TEST_F(MetricsFile, FollowsTheJobServer) {
  int64_t launched = time(nullptr);
  Launch run;
  run.arguments = arguments_with_file();
  // The second job server writes nothing: only the restart's write can show it.
  run.script = "ready\nprint out\\n\npause\n--\npause";
  // The collector reads as another user, whatever umask the supervisor has.
  run.file_creation_mask = 077;
  LAUNCH(run);
  std::string ready;
  ASSERT_TRUE(wait_for_prefix("fixture ready start=1", &ready));

  // The logged line armed the timer; until it expires the file holds the
  // start and nothing of the output.
  long timeout = 0;
  ASSERT_TRUE(rests_in_wait(&timeout));
  EXPECT_GT(timeout, 0) << "output came, but no timer writes it";
  Samples started = current();
  EXPECT_EQ(figures_of(started), (Figures{1, 0, 1, 1, 0, 0, 0, -1, 0, 0}));
  int64_t supervisor_start = value_of(started, "brisklet_supervisor_start_time_seconds");
  EXPECT_GE(supervisor_start, launched);
  EXPECT_LE(supervisor_start, time(nullptr));
  EXPECT_GE(value_of(started, "brisklet_job_server_start_time_seconds"), supervisor_start);
  struct stat status;
  ASSERT_EQ(lstat(metrics_path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  ASSERT_TRUE(wait_for_file([](const Figures& f) { return f.error_lines == 1; }));
  EXPECT_EQ(figures_of(current()), (Figures{1, 0, 1, 1, 0, 0, 0, -1, 1, 4}));
  ASSERT_TRUE(rests_in_wait(&timeout));
  EXPECT_EQ(timeout, -1) << "a quiet job server still keeps a timer";

  pid_t first = atoi(ready.c_str() + ready.find("pid=") + 4);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // The restart's write is due within 0.1 seconds, not at the output's 10:
  // at the first rest after it, either it is done or its timer is that short.
  ASSERT_TRUE(wait_until([&] { return count_of(texts(), "Starting job service") == 2; }));
  ASSERT_TRUE(rests_in_wait(&timeout));
  if (timeout == -1) {
    EXPECT_EQ(figures_of(current()).starts, 2) << "the restart was not written, and nothing will write it";
  } else {
    EXPECT_LE(timeout, 100) << "the restart waits for a timer of " << timeout << " ms";
  }
  ASSERT_TRUE(wait_for_file([](const Figures& f) { return f.starts == 2; }));
  EXPECT_EQ(figures_of(current()), (Figures{1, 0, 1, 2, 0, 1, 0, 137, 1, 4}));
  ASSERT_TRUE(rests_in_wait(&timeout));
  EXPECT_EQ(timeout, -1) << "the restart's write left its timer behind";

  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  // The stop kills the second job server.
  EXPECT_EQ(figures_of(current()), (Figures{0, 0, 0, 2, 0, 2, 0, 137, 1, 4}));
  EXPECT_EQ(directory_entries(path("metrics")), std::vector<std::string>{"brisklet.prom"});
}

struct FinalCase {
  const char* name;
  const char* executable;  // null: the fixture
  const char* script;
  int status;
  Figures expected;
};

void PrintTo(const FinalCase& c, std::ostream* os) { *os << c.name; }

const FinalCase final_cases[] = {
    {"StartFailure", "missing", "", 1, {0, 0, 0, 1, 0, 0, 1, 127, 0, 0}},
    {"GivingUpAfterExits", nullptr, "exit 3", 1, {0, 1, 0, 6, 6, 0, 0, 3, 0, 0}},
    // 128 + SIGABRT; the partial line of every run counts.
    {"GivingUpAfterSignals", nullptr, "say dying\nsignal 6", 1, {0, 1, 0, 6, 0, 6, 0, 134, 6, 0}},
    // The restart's pipes cannot be made (the job server lowers the
    // supervisor's descriptor limit): a start that failed counts as a start.
    {"FailedRestart", nullptr, "starve-parent-of-pipes\nexit 3", 1, {0, 0, 0, 2, 1, 0, 1, 3, 0, 0}},
};

class FinalMetricsFile : public MetricsFile, public ::testing::WithParamInterface<FinalCase> {};

// What the file says once the supervisor has ended on its own.
TEST_P(FinalMetricsFile, TellsHowTheSupervisionEnded) {
  const FinalCase& c = GetParam();
  Launch run;
  run.arguments = arguments_with_file();
  if (c.executable != nullptr) run.arguments[5] = path(c.executable);
  run.script = c.script;
  LAUNCH(run);
  EXPECT_EQ(finish(), c.status);
  EXPECT_EQ(figures_of(current()), c.expected);
  EXPECT_EQ(directory_entries(path("metrics")), std::vector<std::string>{"brisklet.prom"});
}

INSTANTIATE_TEST_SUITE_P(Cases, FinalMetricsFile, ::testing::ValuesIn(final_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that opens the file again and again while supervisors write it
// at every start and end never finds it partial, and a reader that holds it
// open sees it replaced, never rewritten in place.
TEST_F(MetricsFile, ReadersNeverSeeAPartialFile) {
  std::atomic<bool> stop{false};
  std::atomic<int> whole_reads{0};
  std::string first_text;
  int held = -1;
  std::vector<std::string> problems;
  std::thread reader([&] {
    while (!stop.load()) {
      int fd = open(metrics_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string text;
      char buffer[8192];
      ssize_t length;
      while ((length = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(length));
      std::string problem;
      if (parse_metrics(text, &problem).empty()) {
        if (problems.size() < 3) problems.push_back(problem);
      } else {
        whole_reads += 1;
      }
      if (held < 0) {
        held = fd;
        first_text = text;
      } else {
        close(fd);
      }
    }
  });
  for (int round = 0; round < 8 && !HasFailure(); ++round) {
    if (round > 0) prepare_next_launch();
    Launch run;
    run.arguments = arguments_with_file();
    run.script = "exit 3";
    launch(run);
    if (IsSkipped() || HasFatalFailure()) break;
    EXPECT_EQ(finish(), 1);
  }
  stop = true;
  reader.join();
  EXPECT_TRUE(problems.empty()) << problems.size() << " partial reads, the first: " << problems[0];
  EXPECT_GT(whole_reads.load(), 0);
  ASSERT_GE(held, 0);
  std::string again(first_text.size() + 1, '\0');
  ssize_t length = pread(held, again.data(), again.size(), 0);
  close(held);
  ASSERT_GE(length, 0);
  again.resize(static_cast<size_t>(length));
  EXPECT_EQ(again, first_text) << "the file was rewritten in place";
  EXPECT_EQ(directory_entries(path("metrics")), std::vector<std::string>{"brisklet.prom"});
}

enum PlantedKind { SYMBOLIC, HARD };

struct PlantedCase {
  const char* name;
  const char* planted;  // in the metrics directory
  PlantedKind kind;
  bool left;  // the supervisor leaves it where it is
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

// The supervisor is PID 1 of its own PID namespace: a temporary name made of
// the file's name and the pid alone would be known in advance.
const PlantedCase planted_cases[] = {
    {"LinkAtTheName", "brisklet.prom", SYMBOLIC, false},
    {"HardLinkAtTheName", "brisklet.prom", HARD, false},
    {"LinkAtAGuessedTemporaryName", ".brisklet.prom.1.tmp", SYMBOLIC, true},
    {"HardLinkAtAGuessedTemporaryName", ".brisklet.prom.1.tmp", HARD, true},
};

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class PlantedMetricsFile : public MetricsFile, public ::testing::WithParamInterface<PlantedCase> {};

// Whoever may write to the metrics directory cannot make the supervisor
// write elsewhere: a link at the file's name is replaced, one at a name the
// supervisor did not create is left alone, and what they lead to stays as
// it was.
TEST_P(PlantedMetricsFile, NeverWritesThroughIt) {
  const PlantedCase& c = GetParam();
  make_file("target.txt", "must survive\n");
  std::string planted = path("metrics/") + c.planted;
  if (c.kind == SYMBOLIC) {
    ASSERT_EQ(symlink("../target.txt", planted.c_str()), 0);
  } else {
    ASSERT_EQ(link(path("target.txt").c_str(), planted.c_str()), 0);
  }
  Launch run;
  run.arguments = arguments_with_file();
  run.script = "mark job-started\npause";
  run.pid_namespace = true;
  LAUNCH(run);
  ASSERT_TRUE(wait_until([&] { return exists(path("job-started")); }));
  ASSERT_TRUE(wait_for_file([](const Figures& f) { return f.starts == 1; }));
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(read_file(path("target.txt")), "must survive\n");
  struct stat file_status, target_status;
  ASSERT_EQ(lstat(metrics_path.c_str(), &file_status), 0);
  ASSERT_EQ(stat(path("target.txt").c_str(), &target_status), 0);
  EXPECT_TRUE(S_ISREG(file_status.st_mode));
  EXPECT_NE(file_status.st_ino, target_status.st_ino);
  EXPECT_EQ(figures_of(current()).running, 0);
  std::vector<std::string> expected = {"brisklet.prom"};
  if (c.left) expected.push_back(c.planted);
  EXPECT_EQ(sorted(directory_entries(path("metrics"))), sorted(expected));
  EXPECT_EQ(texts_without_fixture(), (std::vector<std::string>{"Starting job service", "Job server terminated"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedMetricsFile, ::testing::ValuesIn(planted_cases),
                         [](const auto& info) { return std::string(info.param.name); });

enum PlanterKind { RACING_LINKS, DIRECTORY };

// Another user of a shared directory: nobody, planting at `name` again and
// again until it is ended, as fast as it can. The descriptor `announced()`
// hangs up once it has made its first attempt.
class Planter {
 public:
  Planter(const std::string& name, PlanterKind kind) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) plant(name.c_str(), kind, ends[1]);
    close(ends[1]);
    if (pid < 0) {
      close(ends[0]);
      return;
    }
    announcement = ends[0];
  }
  ~Planter() {
    stop();
    if (announcement >= 0) close(announcement);
  }
  int announced() const { return announcement; }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

 private:
  [[noreturn]] static void plant(const char* name, PlanterKind kind, int announcement) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(1);
    for (bool first = true;; first = false) {
      if (kind == RACING_LINKS)
        symlink("../target.txt", name);
      else
        mkdir(name, 0755);
      if (first) close(announcement);
    }
  }

  static constexpr uid_t NOBODY = 65534;
  pid_t pid = -1;
  int announcement = -1;
};

struct PlanterCase {
  const char* name;
  PlanterKind kind;
};

void PrintTo(const PlanterCase& c, std::ostream* os) { *os << c.name; }

const PlanterCase planter_cases[] = {
    {"RacingLinks", RACING_LINKS},
    {"Directory", DIRECTORY},
};

class SharedMetricsDirectory : public MetricsFile, public ::testing::WithParamInterface<PlanterCase> {};

// The metrics file in a directory that everybody may write (mode 1777) and
// a user there planting at the temporary name a supervisor would use if it
// were made of the file's name and the pid, while the job server fails
// until the supervisor gives up: the file it leaves still tells all.
TEST_P(SharedMetricsDirectory, AnotherUserCannotBlindTheFile) {
  make_file("target.txt", "must survive\n");
  ASSERT_EQ(chmod(path("metrics").c_str(), 01777), 0);
  Launch run;
  run.arguments = arguments_with_file();
  run.script = "exit 3";
  // Held at its exec until the planter is at work.
  run.traced = true;
  LAUNCH(run);
  std::string guessed = ".brisklet.prom." + std::to_string(supervisor) + ".tmp";
  Planter planter(path("metrics/" + guessed), GetParam().kind);
  ASSERT_GE(planter.announced(), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        pollfd watched = {planter.announced(), POLLIN, 0};
        return poll(&watched, 1, 0) == 1;
      },
      planter.announced()));
  ASSERT_TRUE(exists(path("metrics/" + guessed)));
  detach();
  ASSERT_TRUE(wait_until([&] { return supervisor_exited; }));
  planter.stop();
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(texts_without_fixture(), restart_sequence("Job server terminated, error 3"));
  Figures left = figures_of(current());
  EXPECT_EQ(left, (Figures{0, 1, 0, 6, 6, 0, 0, 3, 0, 0}));
  EXPECT_EQ(left.starts, count_of(texts(), "Starting job service"));
  EXPECT_EQ(read_file(path("target.txt")), "must survive\n");
  EXPECT_EQ(sorted(directory_entries(path("metrics"))), sorted({"brisklet.prom", guessed}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedMetricsDirectory, ::testing::ValuesIn(planter_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ObstacleCase {
  const char* name;
  bool from_start_up;  // else it comes while the loop runs, before a restart
};

void PrintTo(const ObstacleCase& c, std::ostream* os) { *os << c.name; }

const ObstacleCase obstacle_cases[] = {
    {"FromStartUp", true},
    {"BeforeARestart", false},
};

class ObstructedMetricsFile : public MetricsFile, public ::testing::WithParamInterface<ObstacleCase> {};

// A write that failed is tried again though the job server is quiet and
// nothing new comes to write: once the obstacle is gone the file catches up,
// and no timer is left after it. The obstacle holds for root as well: a
// directory at the file's name, which no rename of a file replaces.
TEST_P(ObstructedMetricsFile, CatchesUpOnceTheObstacleIsGone) {
  const ObstacleCase& c = GetParam();
  if (c.from_start_up) make_directory("metrics/brisklet.prom");
  Launch run;
  run.arguments = arguments_with_file();
  run.script = "mark job-started\npause\n--\npause";
  LAUNCH(run);
  ASSERT_TRUE(wait_until([&] { return exists(path("job-started")); }));
  int64_t starts = 1;
  std::string failure = "Cannot write metrics file " + metrics_path + ", error Is a directory(21)";
  std::vector<std::string> expected = {failure, "Starting job service"};
  if (!c.from_start_up) {
    ASSERT_TRUE(wait_for_file([](const Figures& f) { return f.starts == 1; }));
    ASSERT_EQ(unlink(metrics_path.c_str()), 0);
    make_directory("metrics/brisklet.prom");
    pid_t job_server = atoi(proc_text(supervisor, "task/" + std::to_string(supervisor) + "/children").c_str());
    ASSERT_GT(job_server, 0);
    ASSERT_EQ(kill(job_server, SIGKILL), 0);
    starts = 2;
    expected = {"Starting job service", "Job server terminated due to signal 9", "Stopping job service",
                "Starting job service", failure};
  }
  ASSERT_TRUE(wait_for_message(failure));
  long timeout = 0;
  ASSERT_TRUE(rests_in_wait(&timeout));
  EXPECT_GT(timeout, 0) << "the failed write is not tried again";
  ASSERT_EQ(rmdir(metrics_path.c_str()), 0);
  ASSERT_TRUE(wait_for_file([&](const Figures& f) { return f.starts == starts; }));
  EXPECT_EQ(figures_of(current()), (Figures{1, 0, 1, starts, 0, starts - 1, 0, starts == 1 ? -1 : 137, 0, 0}));
  ASSERT_TRUE(rests_in_wait(&timeout));
  EXPECT_EQ(timeout, -1) << "the retry's timer outlived the write";
  send(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(figures_of(current()).running, 0);
  EXPECT_EQ(directory_entries(path("metrics")), std::vector<std::string>{"brisklet.prom"});
  expected.push_back("Job server terminated");
  EXPECT_EQ(texts_without_fixture(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ObstructedMetricsFile, ::testing::ValuesIn(obstacle_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnwritableCase {
  const char* name;
  const char* file;  // below the case directory
  bool read_only;    // the metrics directory is mounted read-only for the supervisor
  const char* error;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

const UnwritableCase unwritable_cases[] = {
    {"MissingDirectory", "absent/brisklet.prom", false, "No such file or directory(2)"},
    {"ReadOnlyDirectory", "metrics/brisklet.prom", true, "Read-only file system(30)"},
};

class UnwritableMetricsFile : public MetricsFile, public ::testing::WithParamInterface<UnwritableCase> {};

// A file that cannot be written is logged once, at the first write, and
// the supervision goes on exactly as without it.
TEST_P(UnwritableMetricsFile, IsLoggedOnceAndChangesNothingElse) {
  const UnwritableCase& c = GetParam();
  Launch run;
  run.arguments = standard_arguments();
  run.arguments.insert(run.arguments.end(), {"--metrics-file", path(c.file)});
  run.script = "exit 3";
  if (c.read_only) run.mounts = {{MountStep::READ_ONLY_BIND, path("metrics"), path("metrics")}};
  LAUNCH(run);
  EXPECT_EQ(finish(), 1);
  std::vector<std::string> expected = restart_sequence("Job server terminated, error 3");
  expected.insert(expected.begin(), "Cannot write metrics file " + path(c.file) + ", error " + c.error);
  EXPECT_EQ(texts(), expected);
  EXPECT_EQ(messages.front().priority, LOG_CRIT);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableMetricsFile, ::testing::ValuesIn(unwritable_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
