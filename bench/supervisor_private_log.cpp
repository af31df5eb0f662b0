// The supervisor logs through /dev/log, which it opens by name. The benchmark
// gives it a private one: a new mount namespace whose /dev is a tmpfs holding
// the real device nodes and the benchmark's own socket, so that the machine's
// system log (if it has one) never sees the traffic and the figures measure a
// reader that takes messages as fast as they come. A new PID namespace, whose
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

namespace {

pid_t namespace_init = 0;
volatile sig_atomic_t forwarded_signal = 0;

bool fail(const char *what) {
  fprintf(stderr, "bench_supervisor: %s: %s\n", what, strerror(errno));
  return false;
}

bool write_text(const char *path, const char *text) {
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
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) != 0) return fail("unshare with a user namespace");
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

[[noreturn]] void wait_for_namespace(const BenchConfig &config) {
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

bool bind_node(const char *real_dev, const char *name) {
  char source[400], target[64];
  snprintf(source, sizeof source, "%s/%s", real_dev, name);
  snprintf(target, sizeof target, "/dev/%s", name);
  struct stat info;
  if (stat(source, &info) != 0) return true;
  if (S_ISDIR(info.st_mode)) {
    if (mkdir(target, 0755) != 0) return fail(target);
  } else {
    int fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(target);
    close(fd);
  }
  if (mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail(target);
  return true;
}

bool build_private_dev(const BenchConfig &config) {
  char real_dev[320];
  snprintf(real_dev, sizeof real_dev, "%s/dev", config.scratch);
  if (mkdir(real_dev, 0700) != 0) return fail(real_dev);
  if (mount("/dev", real_dev, nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail("bind /dev");
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) return fail("tmpfs on /dev");
  for (const char *name : {"null", "zero", "full", "random", "urandom", "tty", "pts", "shm"}) {
    if (!bind_node(real_dev, name)) return false;
  }
  const char *links[][2] = {
      {"/proc/self/fd", "/dev/fd"}, {"/proc/self/fd/0", "/dev/stdin"},
      {"/proc/self/fd/1", "/dev/stdout"}, {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto &link : links) {
    if (symlink(link[0], link[1]) != 0) return fail(link[1]);
  }
  return true;
}

bool bind_log_socket(int *log_socket) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return fail("bind /dev/log");
  }
  *log_socket = fd;
  return true;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

}  // namespace

bool private_log_enter(BenchConfig &config, int *log_socket) {
  strcpy(config.scratch, "/tmp/brisklet-bench.XXXXXX");
  if (mkdtemp(config.scratch) == nullptr) return fail("mkdtemp");
  if (!unshare_namespaces()) return false;
  namespace_init = fork();
  if (namespace_init < 0) return fail("fork");
  if (namespace_init > 0) wait_for_namespace(config);

  // The mounts below must not leak to the machine, and /proc must show this
  // namespace's process numbers, which are the ones fork returns here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return fail("mount /proc");
  if (!build_private_dev(config)) return false;
  // The queue of a datagram socket is a setting of its network namespace; a
  // private one takes the length that systemd gives the machine's log socket,
  // instead of the kernel's 10, without changing the machine's.
  if (!write_text("/proc/sys/net/unix/max_dgram_qlen", "512")) fail("max_dgram_qlen (left as it is)");
  return bind_log_socket(log_socket);
}

void private_log_leave(const BenchConfig &config) {
  char real_dev[320];
  snprintf(real_dev, sizeof real_dev, "%s/dev", config.scratch);
  // Removing the run's directory must never reach the real device nodes: it
  // goes ahead only once their mount point is gone.
  umount2(real_dev, MNT_DETACH);
  if (rmdir(real_dev) != 0) {
    fail(real_dev);
    return;
  }
  nftw(config.scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}
