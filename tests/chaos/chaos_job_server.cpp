// SPDX-License-Identifier: MIT
// The job server of the chaos run. It accepts the supervisor's command line
// and follows a plan taken from its environment (FIXTURE_SCRIPT): one step per
// line, sections separated by a line "--"; start number k (counted in the file
// "fixture.starts" of the working directory) runs section k. Like the end-to-
// end fixture it is built without sanitizers. Everything it writes to its
// error output comes from its own process, so that the order of the lines is
// the order of the steps; its helpers write nothing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../supervisor/job_server_output.h"
#include "chaos_text.h"

namespace {

const char* work_area = "";

void append_line(const char* file, long number) {
  char line[32];
  int length = snprintf(line, sizeof line, "%ld\n", number);
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line, static_cast<size_t>(length));
  close(fd);
}

int count_start() {
  int fd = open("fixture.starts", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  write_all(fd, "s", 1);
  struct stat status;
  fstat(fd, &status);
  close(fd);
  return static_cast<int>(status.st_size);
}

void sleep_ms(long ms) {
  timespec moment = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&moment, &moment) != 0 && errno == EINTR) {}
}

[[noreturn]] void pause_forever() {
  for (;;) pause();
}

// Every helper writes its pid to "fixture.helpers" before anything else
// happens, so that the next job server can check that none is left.
pid_t helper(bool own_session, bool keep_pipes) {
  pid_t child = fork();
  if (child != 0) return child;
  if (own_session) setsid();
  if (!keep_pipes) {
    int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) dup2(null_device, fd);
  }
  pause_forever();
}

// Every process of the tree forks every millisecond until `limit` have been
// made (counted in memory the tree shares); each records its pid first.
[[noreturn]] void keep_forking(int* made, int limit) {
  for (;;) {
    append_line("fixture.helpers", getpid());
    int number = __atomic_fetch_add(made, 1, __ATOMIC_RELAXED);
    if (number >= limit) pause_forever();
    pid_t child = fork();
    if (child == 0) continue;
    sleep_ms(1);
  }
}

int work_area_entries() {
  DIR* directory = opendir(work_area);
  if (directory == nullptr) return -1;
  int entries = 0;
  while (dirent* entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++entries;
  }
  closedir(directory);
  return entries;
}

// Files, hidden files, a link and a chain of `depth` directories.
void fill_work_area(int depth) {
  std::string path = work_area;
  for (const char* name : {"/left.txt", "/.hidden"}) {
    int fd = open((path + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  if (symlink("/", (path + "/root-link").c_str()) != 0) say("fixture cannot make a link\n");
  for (int level = 0; level < depth; ++level) {
    path += "/d";
    mkdir(path.c_str(), 0755);
    int fd = open((path + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
}

int count_alive(const std::vector<pid_t>& pids) {
  int alive = 0;
  for (pid_t pid : pids) alive += kill(pid, 0) == 0 || errno != ESRCH;
  return alive;
}

// The helpers of the last job server still there: alive or not yet reaped.
// A killed process that is slow to end may be reaped after the restart (the
// supervisor's stop waits only so long), so this waits up to two seconds of
// the real clock, which a sped-up clock does not shorten, for that reap.
int helpers_alive() {
  FILE* file = fopen("fixture.helpers", "re");
  if (file == nullptr) return 0;
  std::vector<pid_t> pids;
  long pid;
  while (fscanf(file, "%ld", &pid) == 1) pids.push_back(static_cast<pid_t>(pid));
  fclose(file);
  unlink("fixture.helpers");
  for (int waited = 0; waited < 2000 && count_alive(pids) > 0; ++waited) {
    timespec moment = {0, 1000000};
    syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &moment, nullptr);
  }
  return count_alive(pids);
}

// Waits until the supervisor has read all that was written to both pipes:
// what it has read it logs before it takes a stop signal.
void drain() {
  for (int fd = 1; fd <= 2; ++fd) {
    for (;;) {
      int pending = 0;
      if (ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) break;
      sleep_ms(1);
    }
  }
}

std::string read_file(const char* name) {
  std::string text;
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char block[1 << 16];
  ssize_t length;
  while ((length = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(length));
  close(fd);
  return text;
}

void write_file(const char* name, const std::string& text) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, text.data(), text.size());
  close(fd);
}

void run_step(const char* step, int start) {
  char line[256];
  unsigned long long number = 0;
  if (strcmp(step, "ready") == 0) {
    snprintf(line, sizeof line, "fixture ready start=%d pid=%d pgid=%d\n", start, static_cast<int>(getpid()),
             static_cast<int>(getpgrp()));
    say(line);
  } else if (strcmp(step, "ready-in-namespace") == 0) {
    // Under a supervisor that is PID 1 of its own namespace the numbers mean
    // nothing to the driver, which would look for the group in its own.
    snprintf(line, sizeof line, "fixture ready start=%d pid=%d in its namespace\n", start, static_cast<int>(getpid()));
    say(line);
  } else if (strcmp(step, "workarea") == 0) {
    snprintf(line, sizeof line, "fixture workarea entries=%d\n", work_area_entries());
    say(line);
  } else if (strcmp(step, "check-helpers") == 0) {
    snprintf(line, sizeof line, "fixture helpers alive=%d\n", helpers_alive());
    say(line);
  } else if (sscanf(step, "errors %llu", &number) == 1) {
    std::string text = chaos::error_text(number);
    write_all(2, text.data(), text.size());
  } else if (sscanf(step, "panic %llu", &number) == 1) {
    write_file("panic.txt", chaos::panic_text(number));
  } else if (sscanf(step, "output %llu", &number) == 1) {
    static char block[1 << 16];
    memset(block, 'o', sizeof block);
    while (number > 0) {
      size_t part = number < sizeof block ? number : sizeof block;
      write_all(1, block, part);
      number -= part;
    }
  } else if (strncmp(step, "helper ", 7) == 0) {
    const char* kind = step + 7;
    pid_t child = helper(strstr(kind, "setsid") != nullptr, strstr(kind, "closed") == nullptr);
    append_line("fixture.helpers", child);
  } else if (sscanf(step, "orphans %llu", &number) == 1) {
    // Each leaves an orphan that ends a moment later, which the supervisor
    // adopts and must reap as it ends.
    for (unsigned long long made = 0; made < number; ++made) {
      int handover[2];
      if (pipe2(handover, O_CLOEXEC) != 0) _exit(94);
      pid_t middle = fork();
      if (middle == 0) {
        pid_t orphan = fork();
        if (orphan == 0) {
          sleep_ms(1);
          _exit(0);
        }
        write_all(handover[1], reinterpret_cast<const char*>(&orphan), sizeof orphan);
        _exit(0);
      }
      close(handover[1]);
      pid_t orphan = -1;
      if (read(handover[0], &orphan, sizeof orphan) == sizeof orphan) append_line("fixture.helpers", orphan);
      close(handover[0]);
      while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {}
    }
  } else if (sscanf(step, "fork-tree %llu", &number) == 1) {
    void* shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) _exit(96);
    if (fork() == 0) {
      setsid();
      keep_forking(static_cast<int*>(shared), static_cast<int>(number));
    }
  } else if (sscanf(step, "fill %llu", &number) == 1) {
    fill_work_area(static_cast<int>(number));
  } else if (strcmp(step, "drain") == 0) {
    drain();
  } else if (strcmp(step, "mount") == 0) {
    // A mount point in the work area, in the supervisor's mount namespace:
    // the next cleanup must leave it and what is behind it.
    std::string point = std::string(work_area) + "/mnt";
    mkdir(point.c_str(), 0755);
    if (mount("chaos", point.c_str(), "tmpfs", 0, "size=64k") != 0) say("fixture cannot mount\n");
    int fd = open((point + "/behind.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  } else if (strcmp(step, "unmount") == 0) {
    // Takes away a mount point the last job server left, once it was seen.
    std::string point = std::string(work_area) + "/mnt";
    umount2(point.c_str(), MNT_DETACH);
    rmdir(point.c_str());
  } else if (strcmp(step, "close-outputs") == 0) {
    close(1);
    close(2);
  } else if (strncmp(step, "mark ", 5) == 0) {
    int fd = open(step + 5, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  } else if (strncmp(step, "await ", 6) == 0) {
    // The driver looks at the supervisor while this job server runs.
    struct stat status;
    while (stat(step + 6, &status) != 0) sleep_ms(1);
  } else if (sscanf(step, "sleep %llu", &number) == 1) {
    sleep_ms(static_cast<long>(number));
  } else if (sscanf(step, "exit %llu", &number) == 1) {
    _exit(static_cast<int>(number));
  } else if (sscanf(step, "signal %llu", &number) == 1) {
    signal(static_cast<int>(number), SIG_DFL);
    raise(static_cast<int>(number));
    _exit(95);
  } else if (strcmp(step, "pause") == 0) {
    pause_forever();
  } else {
    snprintf(line, sizeof line, "fixture: unknown step %s\n", step);
    say(line);
    _exit(99);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--workarea") == 0) work_area = argv[2];
  // Ends by a signal dump no core.
  rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  int start = count_start();
  const char* script = getenv("FIXTURE_SCRIPT");
  if (script == nullptr) return 98;
  // "@file": a plan too long for the environment, in a file.
  std::string copy = script[0] == '@' ? read_file(script + 1) : std::string(script);
  size_t section = 0;
  for (int number = 1; number < start; ++number) {
    size_t separator = copy.find("\n--\n", section);
    if (separator == std::string::npos) return 97;  // the plan has no such start
    section = separator + 4;
  }
  size_t end = copy.find("\n--\n", section);
  copy = copy.substr(section, end == std::string::npos ? std::string::npos : end - section);
  char* save = nullptr;
  for (char* step = strtok_r(copy.data(), "\n", &save); step != nullptr; step = strtok_r(nullptr, "\n", &save))
    run_step(step, start);
  return 0;
}
