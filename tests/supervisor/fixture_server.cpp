// SPDX-License-Identifier: MIT
// A job server for the end-to-end tests. It accepts the supervisor's command
// line and follows a script taken from its environment (FIXTURE_SCRIPT): one
// step per line, with sections separated by a line "--"; start number k (counted
// in the file "fixture.starts" of the working directory) runs section k, and
// every later start runs the last section. It is built without sanitizers so
// that what the tests see of it (descriptors, signal state) is only what the
// supervisor gave it. This is the one scripted job server: a case that needs
// a new behaviour of its job server adds a step here, not another program.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>

#include "job_server_output.h"

namespace {

const char* work_area = "";

// Decodes \n, \0, \t and \\ so that a script line can hold any terminator.
size_t decode(const char* text, char* out) {
  size_t length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '\\' || p[1] == '\0') {
      out[length++] = *p;
      continue;
    }
    ++p;
    out[length++] = *p == 'n' ? '\n' : *p == '0' ? '\0' : *p == 't' ? '\t' : *p;
  }
  return length;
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

// Waits until the supervisor has read everything written to the error pipe,
// so that the next write arrives in a read of its own.
void drain() {
  for (;;) {
    int pending = 0;
    if (ioctl(2, FIONREAD, &pending) != 0 || pending == 0) return;
    timespec pause_time = {0, 1000000};
    nanosleep(&pause_time, nullptr);
  }
}

[[noreturn]] void pause_forever() {
  for (;;) pause();
}

// Every process of the tree forks every millisecond, and each child does the
// same, until `limit` processes have been made (counted in memory the whole
// tree shares); then each waits until killed. Half-way it says so, while the
// tree still grows.
[[noreturn]] void keep_forking(int* made, int limit) {
  for (;;) {
    int number = __atomic_fetch_add(made, 1, __ATOMIC_RELAXED);
    if (number >= limit) pause_forever();
    if (number == limit / 2) say("fixture fork tree half made\n");
    fork();
    timespec moment = {0, 1000000};
    nanosleep(&moment, nullptr);
  }
}

void report_work_area() {
  DIR* directory = opendir(work_area);
  if (directory == nullptr) {
    say("fixture workarea missing\n");
    return;
  }
  int entries = 0;
  while (dirent* entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++entries;
  }
  closedir(directory);
  char line[64];
  snprintf(line, sizeof line, "fixture workarea entries=%d\n", entries);
  say(line);
}

void populate_work_area() {
  char path[4200];
  const char* files[] = {"left.txt", ".hidden", "tree/inner.txt", "tree/deeper/leaf.txt"};
  snprintf(path, sizeof path, "%s/tree", work_area);
  mkdir(path, 0755);
  snprintf(path, sizeof path, "%s/tree/deeper", work_area);
  mkdir(path, 0755);
  for (const char* file : files) {
    snprintf(path, sizeof path, "%s/%s", work_area, file);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
}

[[noreturn]] void flood_errors() {
  static char block[1 << 16];
  for (unsigned long number = 1;;) {
    size_t used = 0;
    while (used + 32 < sizeof block) used += static_cast<size_t>(snprintf(block + used, 32, "flood %lu\n", number++));
    write_all(2, block, used);
  }
}

[[noreturn]] void flood_output() {
  static char block[1 << 16];
  memset(block, 'o', sizeof block);
  for (int written = 0;; ++written) {
    if (written == 64) {
      int fd = open("flooding", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    write_all(1, block, sizeof block);
  }
}

std::string link_of(const std::string& name) {
  char target[256];
  ssize_t length = readlink(name.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// Lowers the supervisor's descriptor limit so that, once our three pipes are
// closed by its stop, it can still open one descriptor (the work area) but
// not the two of a new pipe; the limit is the highest that allows that, so
// the supervisor's sanitizers keep what they need at exit.
// The first job server is started before the supervisor's event loop
// exists; a limit computed before the loop's descriptor is there would leave
// no room for it.
void await_parent_loop() {
  std::string parent_fds = "/proc/" + std::to_string(getppid()) + "/fd";
  for (;;) {
    DIR* directory = opendir(parent_fds.c_str());
    if (directory == nullptr) return;
    bool found = false;
    while (dirent* entry = readdir(directory)) {
      if (link_of(parent_fds + "/" + entry->d_name) == "anon_inode:[eventpoll]") found = true;
    }
    closedir(directory);
    if (found) return;
    timespec moment = {0, 1000000};
    nanosleep(&moment, nullptr);
  }
}

void starve_parent_of_pipes() {
  await_parent_loop();
  std::set<std::string> ours;
  for (int fd = 0; fd < 3; ++fd) ours.insert(link_of("/proc/self/fd/" + std::to_string(fd)));
  std::string parent_fds = "/proc/" + std::to_string(getppid()) + "/fd";
  std::set<int> open_after_stop;
  DIR* directory = opendir(parent_fds.c_str());
  if (directory == nullptr) return;
  while (dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    if (ours.count(link_of(parent_fds + "/" + entry->d_name)) == 0) open_after_stop.insert(atoi(entry->d_name));
  }
  closedir(directory);
  int free_below = 0;
  rlim_t limit = 0;
  for (;; ++limit) {
    if (open_after_stop.count(static_cast<int>(limit)) == 0) {
      if (free_below == 1) break;
      ++free_below;
    }
  }
  rlimit value = {limit, limit};
  prlimit(getppid(), RLIMIT_NOFILE, &value, nullptr);
}

void run_step(const char* step, int start) {
  char line[256];
  if (strcmp(step, "ready") == 0) {
    snprintf(line, sizeof line, "fixture ready start=%d pid=%d pgid=%d\n", start, static_cast<int>(getpid()),
             static_cast<int>(getpgrp()));
    say(line);
  } else if (strncmp(step, "say ", 4) == 0) {
    static char decoded[1 << 16];
    write_all(2, decoded, decode(step + 4, decoded));
  } else if (strncmp(step, "print ", 6) == 0) {
    static char decoded[1 << 16];
    write_all(1, decoded, decode(step + 6, decoded));
  } else if (strncmp(step, "repeat ", 7) == 0) {
    unsigned long count = strtoul(step + 7, nullptr, 10);
    const char* character = strchr(step + 7, ' ');
    static char block[1 << 16];
    memset(block, character ? character[1] : 'x', sizeof block);
    while (count > 0) {
      size_t part = count < sizeof block ? count : sizeof block;
      write_all(2, block, part);
      count -= part;
    }
  } else if (strcmp(step, "drain") == 0) {
    drain();
  } else if (strncmp(step, "mark ", 5) == 0) {
    int fd = open(step + 5, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  } else if (strncmp(step, "exit ", 5) == 0) {
    exit(atoi(step + 5));
  } else if (strncmp(step, "signal ", 7) == 0) {
    int number = atoi(step + 7);
    if (number == SIGABRT) abort();
    raise(number);
  } else if (strcmp(step, "grandchild") == 0) {
    pid_t child = fork();
    if (child == 0) pause_forever();
    snprintf(line, sizeof line, "fixture grandchild pid=%d\n", static_cast<int>(child));
    say(line);
  } else if (strcmp(step, "setsid-helper") == 0) {
    // Leaves the job server's group and session, keeping the pipes and the
    // inherited signal mask (SIGTERM blocked), as a daemonising helper does.
    pid_t child = fork();
    if (child == 0) {
      setsid();
      pause_forever();
    }
    snprintf(line, sizeof line, "fixture setsid helper pid=%d\n", static_cast<int>(child));
    say(line);
  } else if (strncmp(step, "setsid-helpers ", 15) == 0) {
    // As many helpers as a busy job server may leave behind, each in a
    // session of its own.
    int count = atoi(step + 15);
    for (int made = 0; made < count; ++made) {
      pid_t child = fork();
      if (child == 0) {
        setsid();
        pause_forever();
      }
      if (child < 0) {
        say("fixture: fork failed\n");
        exit(97);
      }
    }
    snprintf(line, sizeof line, "fixture setsid helpers %d\n", count);
    say(line);
  } else if (strncmp(step, "fork-tree ", 10) == 0) {
    // A tree of processes that keeps forking, rooted in a helper that left
    // the job server's group and session: no group kill reaches it.
    int limit = atoi(step + 10);
    void* shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) exit(96);
    pid_t root = fork();
    if (root == 0) {
      setsid();
      keep_forking(static_cast<int*>(shared), limit);
    }
    say("fixture fork tree started\n");
  } else if (strncmp(step, "double-fork ", 12) == 0) {
    // Each round leaves an orphan that ends at once: it is re-parented to
    // the nearest subreaper (or the namespace's init) and waits there to be
    // reaped.
    int rounds = atoi(step + 12);
    for (int round = 0; round < rounds; ++round) {
      pid_t middle = fork();
      if (middle == 0) {
        if (fork() == 0) {
          timespec moment = {0, 1000000};
          nanosleep(&moment, nullptr);
        }
        _exit(0);
      }
      int status;
      while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
      timespec interval = {0, 5000000};
      nanosleep(&interval, nullptr);
    }
    snprintf(line, sizeof line, "fixture double-forked %d\n", rounds);
    say(line);
  } else if (strcmp(step, "close-outputs") == 0) {
    close(1);
    close(2);
  } else if (strcmp(step, "await-usr1") == 0) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    say("fixture awaiting SIGUSR1\n");
    int received = 0;
    while (sigwait(&usr1, &received) != 0) {}
  } else if (strncmp(step, "await-file ", 11) == 0) {
    // Without a signal: a traced job server would stop for its tracer at
    // the signal instead of taking it.
    struct stat status;
    while (stat(step + 11, &status) != 0) {
      timespec moment = {0, 1000000};
      nanosleep(&moment, nullptr);
    }
  } else if (strcmp(step, "nofile") == 0) {
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    snprintf(line, sizeof line, "fixture nofile soft=%lu hard=%lu\n", static_cast<unsigned long>(limit.rlim_cur),
             static_cast<unsigned long>(limit.rlim_max));
    say(line);
  } else if (strcmp(step, "pause") == 0) {
    pause_forever();
  } else if (strcmp(step, "stdin") == 0) {
    char byte;
    ssize_t count;
    do {
      count = read(0, &byte, 1);
    } while (count < 0 && errno == EINTR);
    say(count == 0 ? "fixture stdin eof\n" : "fixture stdin data\n");
    pause_forever();
  } else if (strcmp(step, "workarea") == 0) {
    report_work_area();
  } else if (strcmp(step, "populate") == 0) {
    populate_work_area();
  } else if (strcmp(step, "flood-errors") == 0) {
    flood_errors();
  } else if (strcmp(step, "flood-output") == 0) {
    flood_output();
  } else if (strcmp(step, "starve-parent-of-pipes") == 0) {
    starve_parent_of_pipes();
  } else {
    snprintf(line, sizeof line, "fixture: unknown step %s\n", step);
    say(line);
    exit(99);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "--workarea") == 0) work_area = argv[2];
  int start = count_start();
  const char* script = getenv("FIXTURE_SCRIPT");
  if (script == nullptr) return 98;
  static char copy[1 << 17];
  snprintf(copy, sizeof copy, "%s", script);
  // Find section number `start`, or the last one.
  char* section = copy;
  for (int number = 1; number < start; ++number) {
    char* separator = strstr(section, "\n--\n");
    if (separator == nullptr) break;
    section = separator + 4;
  }
  char* end = strstr(section, "\n--\n");
  if (end != nullptr) *end = '\0';
  char* save = nullptr;
  for (char* step = strtok_r(section, "\n", &save); step != nullptr; step = strtok_r(nullptr, "\n", &save))
    run_step(step, start);
  return 0;
}
