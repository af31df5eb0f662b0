// SPDX-License-Identifier: MIT
// An example job server for brisklet-supervisor. It takes the supervisor's
// command line, keeps a small log file in its work area, writes a tick to its
// standard output every second (the supervisor drops it) and a status line to
// its error output every five seconds (the supervisor logs it).
//
// It can be steered through files in its working directory, which is the
// supervisor's current directory:
//   crash  - at the next tick it writes "panic.txt", leaves an unfinished
//            error line and aborts; while the file stays, every restart
//            crashes again, so the supervisor gives up after six starts.
//   finish - at the next tick it removes the file and exits normally (the
//            supervisor restarts it).
//
// It is a demonstration for people trying the supervisor, not a test fixture
// (the tests script theirs, see tests/supervisor/fixture_server.cpp); one
// end-to-end test runs it, so that it keeps doing what this note says.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Options {
  const char* work_area = nullptr;
  const char* server_count = nullptr;
  bool loopback_only = false;
};

bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--workarea") == 0 && i + 1 < argc) {
      options->work_area = argv[++i];
    } else if (strcmp(argv[i], "--server-count") == 0 && i + 1 < argc) {
      options->server_count = argv[++i];
    } else if (strcmp(argv[i], "--loopback-only") == 0) {
      options->loopback_only = true;
    } else {
      fprintf(stderr, "example server: unexpected argument %s\n", argv[i]);
      return false;
    }
  }
  if (options->work_area == nullptr || options->server_count == nullptr) {
    fprintf(stderr, "example server: usage: --workarea DIR --server-count N [--loopback-only]\n");
    return false;
  }
  return true;
}

bool present(const char* name) { return access(name, F_OK) == 0; }

void note_in_work_area(const Options& options, const char* text) {
  char path[4096];
  snprintf(path, sizeof path, "%s/example-server.log", options.work_area);
  FILE* file = fopen(path, "ae");
  if (file == nullptr) return;
  fprintf(file, "%s\n", text);
  fclose(file);
}

[[noreturn]] void crash(long seconds) {
  FILE* panic = fopen("panic.txt", "we");
  if (panic != nullptr) {
    fprintf(panic, "example server %d panicked after %ld seconds\n", static_cast<int>(getpid()), seconds);
    fprintf(panic, "it was asked to by the file \"crash\"\n");
    fclose(panic);
  }
  fprintf(stderr, "example server: crash requested, aborting");  // no newline: a partial line
  fflush(stderr);
  abort();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) return 2;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stderr, nullptr, _IOLBF, 0);
  fprintf(stderr, "example server %d starting: work area %s, %s servers, %s\n", static_cast<int>(getpid()),
          options.work_area, options.server_count, options.loopback_only ? "loopback only" : "all interfaces");
  note_in_work_area(options, "started");
  for (long seconds = 1;; ++seconds) {
    sleep(1);
    printf("tick %ld: %s servers idle\n", seconds, options.server_count);
    if (present("crash")) crash(seconds);
    if (present("finish")) {
      unlink("finish");
      fprintf(stderr, "example server: finishing as asked\n");
      return 0;
    }
    if (seconds % 5 == 0) {
      fprintf(stderr, "example server: running for %ld seconds\n", seconds);
      note_in_work_area(options, "still running");
    }
  }
}
