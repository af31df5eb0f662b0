// SPDX-License-Identifier: MIT
// Footprint: resident and private memory of the supervisor while it runs a job
// server, against a C program built in the same run that opens the system log
// and waits. Both are broken down by mapping, because the usual way to miss
// this target is to load a runtime that nothing calls.
#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "supervisor_bench.h"

namespace {

struct Footprint {
  long long resident_kb = -1;
  long long private_kb = -1;
  std::string by_file;
};

long long kilobytes_after(const std::string& text, const char* name) {
  size_t at = text.find(name);
  return at == std::string::npos ? -1 : atoll(text.c_str() + at + strlen(name));
}

// Resident and private kilobytes by mapped file, anonymous memory together, so
// that a difference from the floor shows where it lies.
std::string resident_by_file(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps", int(pid));
  std::string smaps = read_text_file(path);
  std::map<std::string, std::pair<long long, long long>> files;
  std::string current = "[anonymous]";
  for (size_t line = 0; line < smaps.size();) {
    size_t end = smaps.find('\n', line);
    if (end == std::string::npos) end = smaps.size();
    std::string text = smaps.substr(line, end - line);
    line = end + 1;
    if (!text.empty() && isxdigit(static_cast<unsigned char>(text[0])) && text.find('-') < text.find(' ')) {
      size_t slash = text.rfind('/');
      size_t bracket = text.find('[');
      current = slash != std::string::npos     ? text.substr(slash + 1)
                : bracket != std::string::npos ? text.substr(bracket)
                                               : "[anonymous]";
    } else if (text.compare(0, 4, "Rss:") == 0) {
      files[current].first += atoll(text.c_str() + 4);
    } else if (text.compare(0, 14, "Private_Clean:") == 0 || text.compare(0, 14, "Private_Dirty:") == 0) {
      files[current].second += atoll(text.c_str() + 14);
    }
  }
  std::string list;
  for (const auto& [name, sizes] : files) {
    if (sizes.first == 0) continue;
    char entry[160];
    snprintf(entry, sizeof entry, "%s%s %lld/%lld", list.empty() ? "" : ", ", name.c_str(), sizes.first, sizes.second);
    list += entry;
  }
  return list;
}

Footprint measure(pid_t pid) {
  Footprint footprint;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  footprint.resident_kb = kilobytes_after(read_text_file(path), "\nVmRSS:");
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", int(pid));
  std::string rollup = read_text_file(path);
  long long clean = kilobytes_after(rollup, "\nPrivate_Clean:");
  long long dirty = kilobytes_after(rollup, "\nPrivate_Dirty:");
  if (clean >= 0 && dirty >= 0) footprint.private_kb = clean + dirty;
  footprint.by_file = resident_by_file(pid);
  return footprint;
}

bool measure_floor(const BenchConfig& config, const char* option, Footprint* footprint) {
  const char* argv[] = {config.bare_openlog, option, nullptr};
  pid_t bare = spawn_program(config, argv, "sleep", 0);
  if (bare < 0) return false;
  bool asleep = wait_until_sleeping(bare, config.bare_openlog, 10000);
  if (asleep) {
    sleep_ms(200);
    *footprint = measure(bare);
  }
  kill(bare, SIGKILL);
  int status = 0;
  wait_exit(bare, 10000, &status);
  return asleep;
}

void print_footprint(const char* name, const Footprint& footprint) {
  printf("  %-26s VmRSS %6lld kB   private %6lld kB\n", name, footprint.resident_kb, footprint.private_kb);
  printf("  %-26s   resident/private kB by mapping: %s\n", "", footprint.by_file.c_str());
}

}  // namespace

void bench_footprint(const BenchConfig& config, pid_t supervisor) {
  printf("\n== footprint: the supervisor running a job server, against a C program that calls openlog and waits\n");
  Footprint measured = measure(supervisor);
  Footprint floor, logged_once;
  bool sound = measure_floor(config, nullptr, &floor);
  if (!sound) printf("  ! the openlog program did not settle\n");
  bool logged = measure_floor(config, "--log-once", &logged_once);
  print_footprint("brisklet-supervisor", measured);
  print_footprint("openlog and pause (C)", floor);
  // Not the floor: the same program after one syslog call, for telling what
  // the first message maps in from what the supervisor adds itself.
  if (logged) print_footprint("... after one syslog call", logged_once);
  long long resident_over = measured.resident_kb - floor.resident_kb;
  long long private_over = measured.private_kb - floor.private_kb;
  bool resident_met = sound && measured.resident_kb >= 0 && resident_over <= 200;
  bool private_met = sound && measured.private_kb >= 0 && private_over <= 200;
  printf("  VmRSS %+lld kB, private %+lld kB over the floor (target at most +200 kB each): %s, %s\n", resident_over,
         private_over, resident_met ? "met" : "MISSED", private_met ? "met" : "MISSED");
  if (logged) {
    printf("  (over the same program after one syslog call: VmRSS %+lld kB, private %+lld kB)\n",
           measured.resident_kb - logged_once.resident_kb, measured.private_kb - logged_once.private_kb);
  }
  summary_add(resident_met, "VmRSS               %9lld kB, openlog C %9lld kB: %+5lld kB (target <= +200 kB)",
              measured.resident_kb, floor.resident_kb, resident_over);
  summary_add(private_met, "private memory      %9lld kB, openlog C %9lld kB: %+5lld kB (target <= +200 kB)",
              measured.private_kb, floor.private_kb, private_over);
}
