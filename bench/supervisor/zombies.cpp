// SPDX-License-Identifier: MIT
// Zombies: a job server whose helper leaves an orphan behind every 50 ms, under
// a supervisor that is PID 1 of a PID namespace of its own, to which every
// orphan of the namespace comes. After 10 s of it, and a moment for the last
// orphan to end, the zombies among the supervisor's children are counted; a
// supervisor that reaped only its job server would hold about 200.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "supervisor_bench.h"

namespace {

constexpr int ORPHAN_SECONDS = 10;

struct Children {
  int living = 0;
  int zombies = 0;
};

char state_of(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  std::string stat = read_text_file(path);
  size_t end_of_name = stat.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? 0 : stat[end_of_name + 2];
}

Children children_of(pid_t pid) {
  char path[96];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", int(pid), int(pid));
  std::string list = read_text_file(path);
  Children children;
  const char* cursor = list.c_str();
  char* end;
  for (long child = strtol(cursor, &end, 10); end != cursor; child = strtol(cursor, &end, 10)) {
    cursor = end;
    char state = state_of(pid_t(child));
    if (state == 'Z') {
      ++children.zombies;
    } else if (state != 0) {
      ++children.living;
    }
  }
  return children;
}

}  // namespace

void bench_zombies(const BenchConfig& config) {
  printf("\n== zombies: orphans every 50 ms for %d s, the supervisor as PID 1 of a PID namespace\n", ORPHAN_SECONDS);
  stamps_reset(config);
  pid_t supervisor = start_supervisor(config, "double-fork", ORPHAN_SECONDS, true);
  if (supervisor < 0 || !wait_for_stamp(&config.stamps->start_ns[0], 10000)) {
    printf("  ! the job server did not start\n");
    summary_add(false, "zombies as PID 1: not measured");
    return;
  }
  int most = 0;
  for (int sample = 0; sample < ORPHAN_SECONDS * 10; ++sample) {
    sleep_ms(100);
    Children now = children_of(supervisor);
    if (now.zombies > most) most = now.zombies;
  }
  sleep_ms(500);
  Children left = children_of(supervisor);
  printf("  %d zombies left (at most %d seen at once, sampled every 100 ms), %d living children\n", left.zombies, most,
         left.living);
  int status = 0;
  bool sound = stop_supervisor(supervisor, &status) && expect_status("the supervisor stopped by SIGTERM", status, 0);
  sound = kill_stray_processes() == 0 && sound;
  bool met = sound && left.zombies == 0;
  printf("  target none: %s\n", met ? "met" : "MISSED");
  summary_add(met, "zombies as PID 1   %9d after %d s of orphans every 50 ms (target none)%s", left.zombies,
              ORPHAN_SECONDS, sound ? "" : "; run misbehaved, see above");
}
