// SPDX-License-Identifier: MIT
// The child program of the process tests. It stays apart from the supervisor
// tests' scripted job server: it is the process machine's direct child, never
// started by the supervisor, and takes its script from its arguments, so that
// a case can start it without any file or environment.
// Its arguments are a small script, run in order; each command is "name" or
// "name:argument":
//   out:TEXT       write TEXT to standard output
//   err:TEXT       write TEXT to error output
//   errhex:HEX     write the bytes given in hex to error output
//   outbytes:N     write N bytes to standard output
//   close:FD       close a descriptor
//   exit:N         exit with status N
//   raise:SIG      die by signal SIG
//   pause          wait until a signal ends the process
//   drain          read standard input until end of file
//   cat            copy standard input to standard output until end of file
//   fds            list the open descriptors as "fd target" lines
//   pwd            write the working directory
//   spawn          fork a grandchild that writes "grandchild PID" and waits
//                  for a signal, keeping every descriptor
//   spawnquiet     the same, but the grandchild lets go of the pipes after
//                  writing its line
//   spawnhold      fork a grandchild that writes "grandchild PID", drains
//                  standard input, writes "late" and exits 0
//   leavegroup     move to the parent's process group, leaving the group
//                  it leads (and any grandchildren in it) behind
// Every line it writes on its own goes out in one write, so that lines of the
// child and of its grandchildren never interleave.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      _exit(90);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void write_text(int fd, const char* text) { write_all(fd, text, strlen(text)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  _exit(91);
}

void write_hex(int fd, const char* hex) {
  char bytes[4096];
  size_t count = 0;
  for (; hex[0] != '\0' && hex[1] != '\0' && count < sizeof bytes; hex += 2) {
    bytes[count++] = static_cast<char>(hex_value(hex[0]) * 16 + hex_value(hex[1]));
  }
  write_all(fd, bytes, count);
}

void write_bytes(int fd, long long count) {
  static char block[65536];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>('a' + i % 26);
  while (count > 0) {
    size_t part = count < static_cast<long long>(sizeof block) ? static_cast<size_t>(count) : sizeof block;
    write_all(fd, block, part);
    count -= static_cast<long long>(part);
  }
}

void wait_for_signal() {
  for (;;) pause();
}

void drain_stdin() {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

void copy_stdin() {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    write_all(1, buffer, static_cast<size_t>(n));
  }
}

void list_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) _exit(92);
  int own = dirfd(dir);
  char lines[16384];
  size_t used = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd == own) continue;
    char path[64];
    char target[256];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = '\0';
    int written = snprintf(lines + used, sizeof lines - used, "%d %s\n", fd, target);
    if (written < 0 || static_cast<size_t>(written) >= sizeof lines - used) _exit(93);
    used += static_cast<size_t>(written);
  }
  closedir(dir);
  write_all(1, lines, used);
}

void announce_grandchild() {
  char line[64];
  snprintf(line, sizeof line, "grandchild %d\n", static_cast<int>(getpid()));
  write_text(1, line);
}

void let_go_of_pipes() {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) _exit(94);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  if (null_fd > 2) close(null_fd);
}

void spawn(const char* kind) {
  pid_t pid = fork();
  if (pid < 0) _exit(95);
  if (pid > 0) return;
  announce_grandchild();
  if (strcmp(kind, "spawnhold") == 0) {
    drain_stdin();
    write_text(1, "late\n");
    _exit(0);
  }
  if (strcmp(kind, "spawnquiet") == 0) let_go_of_pipes();
  wait_for_signal();
}

// A group leader may not start a session of its own, so joining another
// group of the session is the way out of the group the child was given.
void leave_group() {
  if (setpgid(0, getpgid(getppid())) != 0) _exit(99);
}

// The test process ignores SIGPIPE and may block signals; the fixture starts
// from the defaults so that the signals the tests send act as they would on
// any program, and so that an abort leaves no core file behind.
void reset_signals() {
  const int signals[] = {SIGHUP, SIGINT, SIGABRT, SIGTERM, SIGPIPE, SIGQUIT, SIGUSR1};
  for (int signal_number : signals) ::signal(signal_number, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

void run(const char* command) {
  const char* colon = strchr(command, ':');
  const char* argument = colon != nullptr ? colon + 1 : "";
  size_t name_length = colon != nullptr ? static_cast<size_t>(colon - command) : strlen(command);
  auto is = [&](const char* name) { return strlen(name) == name_length && strncmp(command, name, name_length) == 0; };
  if (is("out")) return write_text(1, argument);
  if (is("err")) return write_text(2, argument);
  if (is("errhex")) return write_hex(2, argument);
  if (is("outbytes")) return write_bytes(1, atoll(argument));
  if (is("close")) {
    close(atoi(argument));
    return;
  }
  if (is("exit")) _exit(atoi(argument));
  if (is("raise")) {
    ::signal(atoi(argument), SIG_DFL);
    raise(atoi(argument));
    _exit(96);
  }
  if (is("pause")) wait_for_signal();
  if (is("drain")) return drain_stdin();
  if (is("cat")) return copy_stdin();
  if (is("fds")) return list_descriptors();
  if (is("leavegroup")) return leave_group();
  if (is("pwd")) {
    char path[4096];
    if (getcwd(path, sizeof path) == nullptr) _exit(97);
    return write_text(1, path);
  }
  if (is("spawn") || is("spawnquiet") || is("spawnhold")) {
    char kind[16];
    snprintf(kind, sizeof kind, "%.*s", static_cast<int>(name_length), command);
    return spawn(kind);
  }
  _exit(98);
}

}  // namespace

int main(int argc, char** argv) {
  reset_signals();
  for (int i = 1; i < argc; ++i) run(argv[i]);
  return 0;
}
