// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "supervisor_bench.h"

// Starts, watches and ends the processes that the benchmarks measure. A start builds an
// environment carrying mode, stamp file and amount, forks or clones a child, points its standard
// descriptors and executes the program; the supervisor and floor starters only choose arguments
// and options for that one path. Readiness is then read from stamps in shared memory or from
// /proc, and wait_exit reaps the child. The clean-up of strays reaps any child, so it has to come
// after the waits whose status matters.
extern char** environ;

namespace {

bool has_prefix(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The benchmark's settings for the job server ride in the environment, which
// the supervisor hands on unchanged.
std::vector<std::string> bench_environment(const BenchConfig& config, const char* mode, uint64_t amount) {
  std::vector<std::string> entries;
  // Inherited entries with this prefix are left out, so that settings from an outer run do not
  // reach the child beside the new ones.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!has_prefix(*entry, "BRISKLET_BENCH_")) entries.emplace_back(*entry);
  }
  entries.push_back(std::string(BENCH_ENV_MODE "=") + mode);
  entries.push_back(std::string(BENCH_ENV_STAMPS "=") + config.stamps_path);
  entries.push_back(std::string(BENCH_ENV_AMOUNT "=") + std::to_string(amount));
  return entries;
}

// The list points into the strings, so they must outlive it unchanged; the closing null is what
// execve takes as the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// Gives the state letter, or 0 if the process is gone or unreadable. The name may itself contain a
// parenthesis, hence the search from the end: "12 (a) b) S 1" gives 'S'.
int process_state(pid_t pid) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return 0;
  text[length] = 0;
  const char* end_of_name = strrchr(text, ')');
  return end_of_name != nullptr && end_of_name[1] == ' ' ? end_of_name[2] : 0;
}

}  // namespace

// Files in /proc do not tell their size beforehand, so this reads to the end. A file that cannot
// be opened gives an empty string, just as an empty one does.
std::string read_text_file(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
  close(fd);
  return text;
}

int64_t cpu_time_ns(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/schedstat", int(pid));
  std::string text = read_text_file(path);
  return text.empty() ? -1 : atoll(text.c_str());
}

long long context_switches(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  std::string status = read_text_file(path);
  long long total = 0;
  // The leading newline keeps the first name from matching inside "nonvoluntary_ctxt_switches:".
  for (const char* name : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
    size_t at = status.find(name);
    if (at != std::string::npos) total += atoll(status.c_str() + at + strlen(name));
  }
  return total;
}

// The job server stamps with this same clock, so times from both processes can be subtracted.
int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleep_ms(int milliseconds) {
  timespec pause = {milliseconds / 1000, long(milliseconds % 1000) * 1000000};
  // nanosleep writes the remaining time back, so a signal does not lengthen the sleep.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
}

// Returns -1 if no child could be made. Later failures show only as the child's exit status: 125
// for namespaces and mounts, 126 for the scratch directory, 127 for execve.
pid_t spawn_program(const BenchConfig& config, const char* const* argv, const char* mode, uint64_t amount,
                    int stdout_fd, bool first_of_pid_namespace, int stderr_fd, bool without_system_log) {
  std::vector<std::string> environment = bench_environment(config, mode, amount);
  std::vector<char*> environment_list = pointers(environment);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return -1;
  // The first process of a new PID namespace is its PID 1, which every
  // orphan of the namespace comes to; it sees the namespace in a /proc of
  // its own.
  pid_t child =
      first_of_pid_namespace
          ? pid_t(syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, nullptr))
          : fork();
  // Given no stack, the raw clone returns in the child on a copy of the parent's memory, as fork
  // does, so both starts continue here.
  if (child == 0) {
    // Mounts are made private first, or the new /proc could spread to the parent's namespace.
    if (first_of_pid_namespace && (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                   mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0))
      _exit(125);
    // A blocked mask and ignored signals survive execve, so both are put back before the program
    // starts.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // The device on /dev/log refuses a connection as a missing log does, in
    // a mount namespace of the child's own.
    if (without_system_log &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0))
      _exit(125);
    // A relative argv[0] would be looked up from here on in the scratch directory.
    if (chdir(config.scratch) != 0) _exit(126);
    // The copies made by dup2 lack the close-on-exec flag and stay open in the program, while
    // null_fd itself closes.
    dup2(null_fd, 0);
    dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    dup2(stderr_fd >= 0 ? stderr_fd : null_fd, 2);
    execve(argv[0], const_cast<char* const*>(argv), environment_list.data());
    _exit(127);
  }
  close(null_fd);
  return child;
}

namespace {

// The supervisor's command line in every benchmark.
pid_t start_supervisor_with_log(const BenchConfig& config, const char* mode, uint64_t amount, bool as_pid1,
                                int stderr_fd, bool without_log) {
  const char* argv[] = {config.supervisor,
                        "--executable",
                        config.job_server,
                        "--workarea",
                        config.work_area,
                        "--server-count",
                        "1",
                        nullptr};
  return spawn_program(config, argv, mode, amount, -1, as_pid1, stderr_fd, without_log);
}

}  // namespace

pid_t start_supervisor(const BenchConfig& config, const char* mode, uint64_t amount, bool as_pid1) {
  return start_supervisor_with_log(config, mode, amount, as_pid1, -1, false);
}

pid_t start_supervisor_without_log(const BenchConfig& config, const char* mode, uint64_t amount, int stderr_fd) {
  return start_supervisor_with_log(config, mode, amount, false, stderr_fd, true);
}

// The job server run without a supervisor gets the same command line.
pid_t start_floor_program(const BenchConfig& config, const char* mode, uint64_t amount, int stdout_fd) {
  const char* argv[] = {config.job_server, "--workarea", config.work_area, "--server-count", "1", nullptr};
  return spawn_program(config, argv, mode, amount, stdout_fd);
}

// Waits without polling, so that the benchmark keeps off the processor while
// the processes it measures run.
bool wait_exit(pid_t pid, int timeout_ms, int* status, rusage* usage) {
  // A pidfd becomes readable when the process ends, leaving the status for wait4. If none can be
  // had, wait4 blocks without a time limit.
  int pid_fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pid_fd >= 0) {
    pollfd ready = {pid_fd, POLLIN, 0};
    int64_t deadline = monotonic_ns() + int64_t(timeout_ms) * 1000000;
    int result;
    do {
      // The deadline is fixed, so interruptions do not extend it: 4000 ms into a 10000 ms wait,
      // about 6000 remain. A negative timeout would make poll wait forever, hence the 0.
      int left = int((deadline - monotonic_ns()) / 1000000);
      result = poll(&ready, 1, left < 0 ? 0 : left);
    } while (result < 0 && errno == EINTR);
    close(pid_fd);
    // On timeout the process is killed and reaped here, so the caller must not wait again; usage
    // stays unfilled.
    if (result == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return false;
    }
  }
  while (wait4(pid, status, 0, usage) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool stop_supervisor(pid_t pid, int* status) {
  kill(pid, SIGTERM);
  // True means only that it ended within 30 seconds; the caller still has to check the status.
  return wait_exit(pid, 30000, status);
}

const char* describe_status(int status, char* text, size_t size) {
  if (WIFEXITED(status)) {
    snprintf(text, size, "exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    snprintf(text, size, "signal %d", WTERMSIG(status));
  } else {
    snprintf(text, size, "wait status %#x", unsigned(status));
  }
  return text;
}

bool expect_status(const char* what, int status, int expected_code) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == expected_code) return true;
  char text[64];
  printf("  ! %s ended with %s, expected exit status %d\n", what, describe_status(status, text, sizeof text),
         expected_code);
  log_reader_print_recent(stdout);
  return false;
}

// Called when none of the benchmark's own children should be left: whatever
// else runs in the namespace was left behind by a supervisor. Zombies are
// orphans handed to this process, which is the namespace's first, and are only
// reaped.
int kill_stray_processes() {
  int strays = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = pid_t(atoi(entry->d_name));
    // Names that are not numbers become 0 and drop out here, together with PID 1 and this process.
    if (pid <= 1 || pid == getpid()) continue;
    int state = process_state(pid);
    if (state == 0 || state == 'Z') continue;
    ++strays;
    kill(pid, SIGKILL);
  }
  closedir(proc);
  // Reaps for about five seconds at least if children remain, and stops early once waitpid reports
  // none left.
  for (int round = 0; round < 5000; ++round) {
    pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0) break;
    if (reaped == 0) sleep_ms(1);
  }
  if (strays > 0) printf("  ! %d process(es) were left running in the namespace; killed\n", strays);
  return strays;
}

// Zero means "not stamped yet", so this belongs before a start. It clears life_ms too, which must
// be set afterwards.
void stamps_reset(const BenchConfig& config) { memset(static_cast<void*>(config.stamps), 0, sizeof *config.stamps); }

// Pairs with the job server's release store: whoever sees a stamp also sees what was written
// before it.
int64_t stamp_read(const int64_t* slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

uint32_t stamps_started(const BenchConfig& config) {
  // The job server raises this count before it writes its start stamp, so a count of 1 does not
  // yet mean that start_ns[0] is set.
  return __atomic_load_n(&config.stamps->started, __ATOMIC_ACQUIRE);
}

bool wait_for_stamp(const int64_t* slot, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    if (stamp_read(slot) != 0) return true;
    sleep_ms(2);
  }
  // One last look catches a stamp made during the final sleep.
  return stamp_read(slot) != 0;
}

// A process asleep in the program it was meant to run, not in its parent's
// copy between fork and exec.
bool wait_until_sleeping(pid_t pid, const char* executable, int timeout_ms) {
  char path[64], target[1024];
  snprintf(path, sizeof path, "/proc/%d/exe", int(pid));
  char wanted[1024];
  // The exe link holds a resolved path, so the wanted one is resolved too, or a symbolic link
  // would never match.
  if (realpath(executable, wanted) == nullptr) return false;
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    ssize_t length = readlink(path, target, sizeof target - 1);
    if (length > 0) {
      target[length] = 0;
      if (strcmp(target, wanted) == 0 && process_state(pid) == 'S') return true;
    }
    sleep_ms(2);
  }
  return false;
}
