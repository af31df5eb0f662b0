// SPDX-License-Identifier: MIT
#include "testsupport/signal_sets.h"

#include <string.h>

#include <fstream>
#include <string>

namespace testsupport {

// Gives signal masks in one form, read from a process's status text or built from signal numbers,
// so that the two can be compared.
unsigned long long status_signal_set(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stoull skips the tab after the field's name and reads hexadecimal digits.
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(strlen(field)), nullptr, 16);
  }
  return ~0ULL;
}

unsigned long long signal_set_of(std::initializer_list<int> signals) {
  unsigned long long set = 0;
  // Signal n takes bit n - 1: 2 gives 0x2 and 9 gives 0x100.
  for (int signal : signals) set |= 1ULL << (signal - 1);
  return set;
}

}  // namespace testsupport
