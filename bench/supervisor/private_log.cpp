// SPDX-License-Identifier: MIT
// The supervisor logs through /dev/log, which it opens by name. The benchmark
// gives it a private one (testsupport/private_log.h): a new mount namespace
// whose /dev is a tmpfs holding the real device nodes and the benchmark's own
// socket, so that the machine's system log (if it has one) never sees the
// traffic and the figures measure a reader that takes messages as fast as they
// come. A new PID namespace, whose
// first process runs the benchmark, makes sure that no supervisor or job server
// outlives the run, however it ends.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "supervisor_bench.h"
#include "testsupport/private_log.h"

namespace {

pid_t namespace_init = 0;
volatile sig_atomic_t forwarded_signal = 0;

bool fail(const char* what) {
  fprintf(stderr, "bench_supervisor: %s: %s\n", what, strerror(errno));
  return false;
}

bool write_text(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t written = write(fd, text, strlen(text));
  close(fd);
  return written == ssize_t(strlen(text));
}

// Without root the namespaces need a user namespace of their own, in which the
// caller is root over what it creates.
bool unshare_namespaces() {
  if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) == 0) return true;
  if (errno != EPERM || geteuid() == 0) return fail("unshare");
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) != 0)
    return fail("unshare with a user namespace");
  char map[64];
  snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
  if (!write_text("/proc/self/uid_map", map)) return fail("uid_map");
  write_text("/proc/self/setgroups", "deny");
  snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
  if (!write_text("/proc/self/gid_map", map)) return fail("gid_map");
  return true;
}

// Signals from outside reach the namespace's first process only if it handles
// them; ending it with SIGKILL ends everything in the namespace.
void forward_stop(int signal_number) {
  forwarded_signal = signal_number;
  if (namespace_init > 0) kill(namespace_init, SIGKILL);
}

[[noreturn]] void wait_for_namespace(const BenchConfig& config) {
  struct sigaction action {};
  action.sa_handler = forward_stop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  int status = 0;
  while (waitpid(namespace_init, &status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  // A run that was cut short left its directory behind.
  if (access(config.scratch, F_OK) == 0) private_log_leave(config);
  if (forwarded_signal != 0) _exit(128 + forwarded_signal);
  if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
  _exit(WEXITSTATUS(status));
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

bool private_log_enter(BenchConfig& config, int* log_socket) {
  strcpy(config.scratch, "/tmp/brisklet-bench.XXXXXX");
  if (mkdtemp(config.scratch) == nullptr) return fail("mkdtemp");
  if (!unshare_namespaces()) return false;
  namespace_init = fork();
  if (namespace_init < 0) return fail("fork");
  if (namespace_init > 0) wait_for_namespace(config);

  char real_dev[320];
  snprintf(real_dev, sizeof real_dev, "%s/dev", config.scratch);
  if (mkdir(real_dev, 0700) != 0) return fail(real_dev);
  const char* failed_step = nullptr;
  if (!testsupport::private_log_build(real_dev, &failed_step)) return fail(failed_step);
  // /proc must show this namespace's process numbers, which are the ones fork
  // returns here.
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return fail("mount /proc");
  // The queue of a datagram socket is a setting of its network namespace; a
  // private one takes the length that systemd gives the machine's log socket,
  // instead of the kernel's 10, without changing the machine's.
  if (!write_text("/proc/sys/net/unix/max_dgram_qlen", "512")) fail("max_dgram_qlen (left as it is)");
  if (!testsupport::private_log_bind(log_socket, &failed_step)) return fail(failed_step);
  return true;
}

void private_log_leave(const BenchConfig& config) {
  char real_dev[320];
  snprintf(real_dev, sizeof real_dev, "%s/dev", config.scratch);
  // Removing the run's directory must never reach the real device nodes: it
  // goes ahead only once their mount point is gone.
  if (!testsupport::private_log_unmount(real_dev)) {
    fail(real_dev);
    return;
  }
  nftw(config.scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}
