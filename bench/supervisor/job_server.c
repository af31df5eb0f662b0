// SPDX-License-Identifier: MIT
/* The job server of the supervisor benchmarks. It stays apart from the tests'
   scripted job server (tests/supervisor/fixture_server.cpp) because it is a
   floor: a static C program whose own start-up and footprint are as small as
   they can be, so that the figures measure the supervisor.
   It accepts the supervisor's command line and ignores it; what it does comes from its environment, which
   the supervisor hands on unchanged:
     exit    stamp and exit at once with status 3 (restart latency)
     live    stamp, sleep for the life the stamps record, stamp and exit
             with status 3 (restart latency after an idle spell)
     floor   run this program in "exit" mode AMOUNT times, one after another,
             with fork, execve and waitpid (the restart floor)
     spawn-floor   the same with posix_spawn and waitpid, which makes the child
             without copying the parent (the floor of a vfork start)
     live-floor    the floor run of "live" children: each waits out its
             life as the supervised one does
     errors  write AMOUNT numbered lines to standard error, then wait
     syslog  log the same AMOUNT lines with syslog, one call each, then exit
             (the error-output floor)
     stderr-lines  write the same AMOUNT lines to standard error as the
             supervisor shows them there without a system log, one write
             each, then exit (the floor of error output on standard error)
     stderr-blocks  the same, 40 lines a write: as many as one read of the
             supervisor's 4096-byte buffer brings
     drain   write AMOUNT bytes to standard output, then wait
     sleep   wait until killed (idle cost and footprint)
     exit-helper   start a helper that holds both pipes and sleeps, then stamp
             and exit at once with status 3 (restart latency behind a helper)
     sleep-closed  close standard output and error, then wait until killed
             (idle cost of a job server without pipes)
     double-fork   start a helper that leaves an orphan behind every 50 ms for
             AMOUNT seconds, then wait until killed (zombies)
     helpers start AMOUNT helpers, each in a session of its own, stamp, then
             wait until killed (the stop with helpers to kill)
     helpers-exit  the first start does the same, then stamps and exits with
             status 3; every later start waits until killed (the restart with
             helpers to kill)
     kill-floor  start AMOUNT such helpers, stamp, and on SIGTERM kill them
             all and reap them, then exit (the floor of the last three)
     fork-tree  start a helper in a session of its own whose every process
             forks every millisecond until AMOUNT have been made, then wait
             until killed (the stop of a tree that keeps forking)
   It is linked statically so that its own start-up is as short as a start can
   be and the restart figures show the supervisor's share. */
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "supervisor_stamps.h"

static int64_t now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static void stamp(int64_t* slot, int64_t value) { __atomic_store_n(slot, value, __ATOMIC_RELEASE); }

static struct BenchStamps* map_stamps(void) {
  const char* path = getenv(BENCH_ENV_STAMPS);
  if (path == NULL) return NULL;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return NULL;
  void* map = mmap(NULL, sizeof(struct BenchStamps), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return map == MAP_FAILED ? NULL : map;
}

static uint64_t amount(void) {
  const char* text = getenv(BENCH_ENV_AMOUNT);
  return text == NULL ? 0 : strtoull(text, NULL, 10);
}

/* SIGTERM arrives blocked from the supervisor, so only the SIGKILL of a
   stop ends this. */
static _Noreturn void wait_forever(void) {
  for (;;) pause();
}

static int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    data += written;
    size -= (size_t)written;
  }
  return 1;
}

/* Both producers of error lines count in place, so that neither pays for
   formatting numbers and the figures compare only how the lines travel. */
static void line_init(char* line) {
  memcpy(line, "line ", 5);
  memset(line + 5, '0', BENCH_LINE_DIGITS);
  line[5 + BENCH_LINE_DIGITS] = ' ';
  for (int i = 6 + BENCH_LINE_DIGITS; i < BENCH_LINE_BYTES - 1; ++i) line[i] = (char)('a' + i % 26);
  line[BENCH_LINE_BYTES - 1] = '\n';
}

static void line_next(char* line) {
  for (int i = 5 + BENCH_LINE_DIGITS - 1; i >= 5; --i) {
    if (line[i] != '9') {
      ++line[i];
      return;
    }
    line[i] = '0';
  }
}

enum { LINES_PER_WRITE = 1000 };

static int write_lines(struct BenchStamps* stamps, uint32_t slot, uint64_t count) {
  static char block[LINES_PER_WRITE * BENCH_LINE_BYTES];
  char line[BENCH_LINE_BYTES];
  line_init(line);
  stamp(&stamps->work_begin_ns[slot], now_ns());
  while (count > 0) {
    uint64_t lines = count < LINES_PER_WRITE ? count : LINES_PER_WRITE;
    for (uint64_t i = 0; i < lines; ++i) {
      memcpy(block + i * BENCH_LINE_BYTES, line, BENCH_LINE_BYTES);
      line_next(line);
    }
    if (!write_all(2, block, lines * BENCH_LINE_BYTES)) return 0;
    count -= lines;
  }
  stamp(&stamps->work_end_ns[slot], now_ns());
  return 1;
}

static void log_lines(struct BenchStamps* stamps, uint32_t slot, uint64_t count) {
  char line[BENCH_LINE_BYTES];
  line_init(line);
  line[BENCH_LINE_BYTES - 1] = 0;
  openlog("com.vantorel.brisklet", 0, LOG_DAEMON);
  stamp(&stamps->work_begin_ns[slot], now_ns());
  for (uint64_t i = 0; i < count; ++i) {
    syslog(LOG_ERR, "%s", line);
    line_next(line);
  }
  stamp(&stamps->work_end_ns[slot], now_ns());
  closelog();
}

enum { SHOWN_LINE_BYTES = sizeof BENCH_SHOWN_PREFIX - 1 + BENCH_LINE_BYTES, SHOWN_LINES_PER_BLOCK = 40 };

static int write_shown_lines(struct BenchStamps* stamps, uint32_t slot, uint64_t count, uint64_t per_write) {
  static char block[SHOWN_LINES_PER_BLOCK * SHOWN_LINE_BYTES];
  char shown[SHOWN_LINE_BYTES];
  char* line = shown + sizeof BENCH_SHOWN_PREFIX - 1;
  memcpy(shown, BENCH_SHOWN_PREFIX, sizeof BENCH_SHOWN_PREFIX - 1);
  line_init(line);
  stamp(&stamps->work_begin_ns[slot], now_ns());
  while (count > 0) {
    uint64_t lines = count < per_write ? count : per_write;
    for (uint64_t i = 0; i < lines; ++i) {
      memcpy(block + i * SHOWN_LINE_BYTES, shown, SHOWN_LINE_BYTES);
      line_next(line);
    }
    if (!write_all(2, block, lines * SHOWN_LINE_BYTES)) return 0;
    count -= lines;
  }
  stamp(&stamps->work_end_ns[slot], now_ns());
  return 1;
}

static int write_bytes(struct BenchStamps* stamps, uint32_t slot, uint64_t count) {
  static char block[65536];
  memset(block, 'x', sizeof block);
  stamp(&stamps->work_begin_ns[slot], now_ns());
  while (count > 0) {
    size_t size = count < sizeof block ? (size_t)count : sizeof block;
    if (!write_all(1, block, size)) return 0;
    count -= size;
  }
  stamp(&stamps->work_end_ns[slot], now_ns());
  return 1;
}

static pid_t fork_and_exec(char** argv) {
  extern char** environ;
  pid_t child = fork();
  if (child == 0) {
    execve(argv[0], argv, environ);
    _exit(127);
  }
  return child;
}

static pid_t spawn(char** argv) {
  extern char** environ;
  pid_t child;
  return posix_spawn(&child, argv[0], NULL, NULL, argv, environ) == 0 ? child : -1;
}

static int run_floor(char** argv, uint64_t count, const char* child_mode, pid_t (*start)(char**)) {
  if (setenv(BENCH_ENV_MODE, child_mode, 1) != 0) return 1;
  for (uint64_t i = 0; i < count; ++i) {
    pid_t child = start(argv);
    if (child < 0) return 1;
    int status;
    while (waitpid(child, &status, 0) < 0)
      if (errno != EINTR) return 1;
  }
  return 0;
}

static void sleep_ms(long milliseconds) {
  struct timespec pause_time = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
  while (nanosleep(&pause_time, &pause_time) != 0 && errno == EINTR) {}
}

/* Each round forks a child that forks a grandchild and exits: the grandchild,
   orphaned, goes to the nearest subreaper or the namespace's first process,
   and ends there at once. */
static _Noreturn void leave_orphans(uint64_t seconds) {
  int64_t end = now_ns() + (int64_t)seconds * 1000000000;
  while (now_ns() < end) {
    pid_t middle = fork();
    if (middle == 0) {
      if (fork() == 0) _exit(0);
      _exit(0);
    }
    int status;
    while (middle > 0 && waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
    sleep_ms(50);
  }
  wait_forever();
}

/* Helpers that leave the job server's session, as daemonising helpers do:
   no kill of its process group reaches them. */
static int start_helpers(uint64_t count, pid_t* helpers) {
  for (uint64_t i = 0; i < count; ++i) {
    pid_t child = fork();
    if (child < 0) return 0;
    if (child == 0) {
      setsid();
      wait_forever();
    }
    if (helpers != NULL) helpers[i] = child;
  }
  return 1;
}

/* The least a stop can do: a SIGKILL for each helper, then a wait for each. */
static int kill_floor(struct BenchStamps* stamps, uint32_t slot, uint64_t count) {
  pid_t* helpers = malloc(count * sizeof *helpers);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, NULL);
  if (helpers == NULL || !start_helpers(count, helpers)) return 1;
  stamp(&stamps->work_end_ns[slot], now_ns());
  int received = 0;
  while (sigwait(&stop, &received) != 0) {}
  for (uint64_t i = 0; i < count; ++i) kill(helpers[i], SIGKILL);
  for (uint64_t i = 0; i < count; ++i) {
    int status;
    while (waitpid(helpers[i], &status, 0) < 0 && errno == EINTR) {}
  }
  free(helpers);
  return 0;
}

static _Noreturn void keep_forking(uint32_t* made, uint32_t limit) {
  for (;;) {
    if (__atomic_fetch_add(made, 1, __ATOMIC_RELAXED) >= limit) wait_forever();
    fork();
    sleep_ms(1);
  }
}

int main(int argc, char** argv) {
  int64_t started = now_ns();
  (void)argc;
  const char* mode = getenv(BENCH_ENV_MODE);
  if (mode == NULL) return 2;
  if (strcmp(mode, "floor") == 0) return run_floor(argv, amount(), "exit", fork_and_exec);
  if (strcmp(mode, "spawn-floor") == 0) return run_floor(argv, amount(), "exit", spawn);
  if (strcmp(mode, "live-floor") == 0) return run_floor(argv, amount(), "live", fork_and_exec);

  struct BenchStamps* stamps = map_stamps();
  if (stamps == NULL) return 2;
  uint32_t slot = __atomic_fetch_add(&stamps->started, 1, __ATOMIC_ACQ_REL);
  if (slot >= STAMP_SLOTS) return 2;
  stamp(&stamps->start_ns[slot], started);

  if (strcmp(mode, "exit") == 0) {
    stamp(&stamps->exit_ns[slot], now_ns());
    _exit(3);
  }
  if (strcmp(mode, "live") == 0) {
    sleep_ms(stamps->life_ms);
    stamp(&stamps->exit_ns[slot], now_ns());
    _exit(3);
  }
  if (strcmp(mode, "errors") == 0) {
    if (!write_lines(stamps, slot, amount())) return 1;
    wait_forever();
  }
  if (strcmp(mode, "syslog") == 0) {
    log_lines(stamps, slot, amount());
    return 0;
  }
  if (strcmp(mode, "stderr-lines") == 0) return write_shown_lines(stamps, slot, amount(), 1) ? 0 : 1;
  if (strcmp(mode, "stderr-blocks") == 0)
    return write_shown_lines(stamps, slot, amount(), SHOWN_LINES_PER_BLOCK) ? 0 : 1;
  if (strcmp(mode, "drain") == 0) {
    if (!write_bytes(stamps, slot, amount())) return 1;
    wait_forever();
  }
  if (strcmp(mode, "sleep") == 0) wait_forever();
  if (strcmp(mode, "exit-helper") == 0) {
    if (fork() == 0) wait_forever();
    stamp(&stamps->exit_ns[slot], now_ns());
    _exit(3);
  }
  if (strcmp(mode, "sleep-closed") == 0) {
    close(1);
    close(2);
    wait_forever();
  }
  if (strcmp(mode, "helpers") == 0) {
    if (!start_helpers(amount(), NULL)) return 1;
    stamp(&stamps->work_end_ns[slot], now_ns());
    wait_forever();
  }
  if (strcmp(mode, "helpers-exit") == 0) {
    if (slot > 0) wait_forever();
    if (!start_helpers(amount(), NULL)) return 1;
    stamp(&stamps->work_end_ns[slot], now_ns());
    stamp(&stamps->exit_ns[slot], now_ns());
    _exit(3);
  }
  if (strcmp(mode, "kill-floor") == 0) return kill_floor(stamps, slot, amount());
  if (strcmp(mode, "fork-tree") == 0) {
    if (fork() == 0) {
      setsid();
      keep_forking(&stamps->tree_made, (uint32_t)amount());
    }
    wait_forever();
  }
  if (strcmp(mode, "double-fork") == 0) {
    if (fork() == 0) leave_orphans(amount());
    wait_forever();
  }
  return 2;
}
