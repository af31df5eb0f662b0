// SPDX-License-Identifier: MIT
#pragma once

// Runs the real supervisor binary end to end. Each case gets a temporary
// directory and the supervisor runs in a private mount namespace in which
// /dev (testsupport/private_log.h) holds every entry of the machine's /dev and,
// as "log", a datagram socket of the test: every syslog message the
// supervisor sends arrives here with its priority, facility and identity, and
// the machine's own /dev/log is never touched. The test process is a child
// subreaper, so whatever the supervisor leaves behind comes back to it and is
// found.

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/child_wait.h"

struct LogMessage {
  int facility;  // as in syslog.h, e.g. LOG_DAEMON
  int priority;  // LOG_CRIT, LOG_ERR, ...; -1 for a datagram that did not parse
  std::string identity;
  std::string text;
};

// A mount made in the supervisor's namespace before it starts, in order.
struct MountStep {
  enum Kind { TMPFS, BIND, READ_ONLY_BIND, EMPTY_FILE } kind;
  std::string source;  // BIND and READ_ONLY_BIND only
  std::string target;  // for EMPTY_FILE the file created (on a tmpfs made before)
};

// How a case starts the supervisor.
struct Launch {
  std::vector<std::string> arguments;  // after the program name
  std::string script;                  // the fixture server's script (FIXTURE_SCRIPT)
  std::string working_directory;       // empty: the case directory
  bool unprivileged = false;           // run as nobody (65534)
  long open_file_limit = -1;           // RLIMIT_NOFILE, when not -1
  long open_file_hard_limit = -1;      // its hard limit, when not -1; else the same as the soft one
  int file_creation_mask = -1;         // the umask, when not -1 (otherwise this process's)
  bool fail_epoll_create = false;      // a seccomp filter makes epoll creation fail with EMFILE
  bool traced = false;                 // stopped at exec for ptrace (see trace_until)
  bool ignore_sigchld = false;         // SIGCHLD ignored when the supervisor starts, as a careless parent leaves it
  bool without_pidfd = false;          // a seccomp filter makes pidfd_open fail with ENOSYS, as before Linux 5.3
  bool pid_namespace = false;          // PID 1 of a PID namespace of its own, with its own /proc
  bool machine_proc = false;           // with pid_namespace: keeps the machine's /proc, as a container may
  std::vector<int> inherited;          // given to the supervisor as descriptors 10, 11, ..., not close-on-exec
  std::string ext4_image;              // mounted on ext4_mount_point inside the namespace
  std::string ext4_mount_point;
  std::vector<MountStep> mounts;
  // The supervisor runs chrooted in a tmpfs that holds only copies of itself,
  // of the fixture (as /bin/fixture-server and /opt/job/bin/fixture-server),
  // of the libraries they load, the log socket as /dev/log, a /dev/null, the
  // file /keep.txt and what `throwaway_directories`, `throwaway_files` and
  // `throwaway_links` add: a supervisor that empties "/" can only harm that copy. Paths in
  // `arguments` and `working_directory` (default "/") are then inside it; the
  // build's supervisor and fixture paths are turned into the copies' paths.
  bool throwaway_root = false;
  std::vector<std::string> throwaway_directories;
  std::vector<std::string> throwaway_files;                          // holding "must survive\n"
  std::vector<std::pair<std::string, std::string>> throwaway_links;  // {link, target}
  bool throwaway_proc = false;   // a read-only /proc in it (a sanitized build always has one)
  bool stderr_terminal = false;  // standard error is a pseudo-terminal (standard output stays a pipe)
  bool output_expected = false;  // the case checks standard output and error itself
  bool no_system_log = false;    // no /dev/log in the supervisor's namespace, as in a container
  // Given to the supervisor besides environment() and not expected to reach
  // its job servers: the variables of a service manager.
  std::vector<std::string> supervisor_only_environment;
};

// One syscall stop of a traced supervisor.
struct SyscallStop {
  bool entry;
  uint64_t number;        // the syscall of this stop (for an exit: of its entry)
  uint64_t arguments[6];  // at entry; for an exit those of the entry
  int64_t result;         // at exit
};

struct ChildPlan;

class SupervisorCase : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static std::string supervisor_binary();
  static std::string fixture_binary();

  std::string path(const std::string& relative) const { return directory + "/" + relative; }
  std::string work_area() const { return path("work"); }
  // "--workarea", work_area(), "--server-count", "3", "--executable", fixture.
  std::vector<std::string> standard_arguments() const;
  // The environment the supervisor is given; the job server must get exactly this.
  const std::vector<std::string>& environment() const { return environment_strings; }

  void launch(const Launch& launch);
  void send(int signal);
  // After finish(): forgets the supervisor that ended, so that a case can
  // launch another one (the log gathered so far is dropped).
  void prepare_next_launch();
  // Runs the supervisor binary with `arguments` in the running supervisor's
  // mount namespace (the same /dev/log) and the case directory, waits for
  // its end and returns its exit status (-1 when it had to be killed). Its
  // own standard output and error must stay empty.
  int run_beside(const std::vector<std::string>& arguments);
  // The running supervisor's peak resident set size in KiB (VmHWM), -1 when unknown.
  long peak_rss_kib() const;
  // A path as the supervisor sees it; for a throwaway root it stays readable
  // after the supervisor has ended.
  std::string seen_by_supervisor(const std::string& absolute) const;

  // Waits until the supervisor sleeps in its event loop's wait and gives the
  // timeout of that wait in milliseconds, -1 for none: a supervisor that
  // rests without one makes no system call until something happens. False
  // when it ended, or did not rest by the deadline.
  bool rests_in_wait(long* timeout_ms);

  // The processes that have come to this process since the supervisor was
  // started: what the supervisor's tree left behind when it ended.
  std::vector<pid_t> orphans() const;

  // Waits, reading the log as it comes, until `done` holds or the case's
  // deadline passes (false then). It wakes for the log, for files created in
  // the case directory, for the supervisor's end and for `also_watch`.
  bool wait_until(const std::function<bool()>& done, int also_watch = -1);
  bool wait_for_message(const std::string& text);
  bool wait_for_prefix(const std::string& prefix, std::string* text = nullptr);
  bool wait_for_error_output(const std::string& text);  // a substring of standard_error
  // Waits for the supervisor to end, then checks that it left no process
  // behind and, unless the launch expected output, wrote nothing to its own
  // standard output or error. Returns the exit status, or -1 when it did not
  // exit normally.
  int finish();

  // Counts of and positions in the log.
  const LogMessage* find_prefix(const std::string& prefix) const;
  std::vector<std::string> texts() const;
  std::vector<std::string> texts_without_fixture() const;

  // ptrace: after a traced launch, runs the supervisor syscall by syscall
  // until `match` holds for a stop (it stays stopped there) or it ends.
  bool trace_until(const std::function<bool(const SyscallStop&)>& match);
  // Makes the running supervisor a tracee and stops it, so that trace_until
  // can follow it from here; its wait ends with EINTR, which it goes past.
  void attach();
  std::string read_tracee_string(uint64_t address);
  void detach();

  void make_file(const std::string& relative, const std::string& content, mode_t mode = 0644);
  void make_directory(const std::string& relative, mode_t mode = 0755);
  bool exists(const std::string& absolute) const;

  std::string directory;
  std::vector<LogMessage> messages;
  pid_t supervisor = -1;
  bool supervisor_exited = false;
  int supervisor_status = 0;
  std::vector<pid_t> job_groups;  // from the fixture's "ready" lines
  std::string standard_output;    // what the supervisor wrote there so far
  std::string standard_error;     // (a terminal's line ends read as "\n")

 private:
  void start_planned(const Launch& launch, ChildPlan* plan, int loop_fd);
  void hold_started(const Launch& launch, bool stopped_at_exec);
  bool wait_until_deadline(const std::function<bool()>& done, int also_watch,
                           std::chrono::steady_clock::time_point deadline);
  void drain_log();
  void drain_output();
  void reap_supervisor_if_exited();
  void expect_nothing_left();
  void kill_everything();
  std::string log_socket_path() const { return path("log.socket"); }

  int log_socket = -1;
  int supervisor_pidfd = -1;
  int inotify_fd = -1;
  int output_streams[2] = {-1, -1};  // read ends of the supervisor's stdout and stderr
  bool stream_ended[2] = {false, false};
  bool output_expected = false;
  int throwaway_root_fd = -1;  // the throwaway root, kept open past the supervisor's end
  std::vector<std::string> environment_strings;
  uint64_t last_entry_number = 0;
  uint64_t last_entry_arguments[6] = {};
  // Every wait of a case ends by then; what is left is killed by TearDown.
  int deadline_seconds = testsupport::child_wait_seconds;
};

// Creates a directory path of exactly `length` characters below `base`.
std::string deep_directory(const std::string& base, size_t length);

// Starts the supervisor; a case that cannot run here is skipped.
#define LAUNCH(...)                               \
  do {                                            \
    ASSERT_NO_FATAL_FAILURE(launch(__VA_ARGS__)); \
    if (IsSkipped()) return;                      \
  } while (0)

// The message texts that begin with "fixture " are the fixture's own lines.
bool is_fixture_line(const std::string& text);

// What /proc/PID/NAME holds now ("" when there is no such process).
std::string proc_text(pid_t pid, const std::string& name);
// The state letter of /proc/PID/stat, or '?' when there is no such process.
char process_state(pid_t pid);
