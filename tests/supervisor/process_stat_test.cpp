// SPDX-License-Identifier: MIT
#include "supervisor/process_stat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Parses the text of a process's stat file and checks the state, parent and thread count found in
// it. The name in parentheses may itself hold blanks, digits and parentheses, so fields count from
// the last closing one: in "(a) Z 1 (b)) t 4100", stopping at the first would give state Z and
// parent 1. Text that ends before the thread count is refused as a whole.
struct StatCase {
  const char* name;
  std::string text;
  bool parsed;
  char state;
  pid_t parent;
  long threads;
};

// Every number differs from its neighbours, so that a reading one field off
// (the process group for the parent, say) gives a wrong number.
const char* const tail = " 7001 7002 0 -1 4194560 90 0 0 0 1 2 0 0 20 0 3 0 123456 2000000 300 18446744073709551615\n";

const StatCase stat_cases[] = {
    {"plain", std::string("4242 (sleep) S 4100") + tail, true, 'S', 4100, 3},
    {"blanks in the name", std::string("4242 (job server 2) T 4100") + tail, true, 'T', 4100, 3},
    {"parentheses and digits in the name", std::string("4242 (a) Z 1 (b)) t 4100") + tail, true, 't', 4100, 3},
    {"an empty name", std::string("4242 () Z 4100") + tail, true, 'Z', 4100, 3},
    {"cut short before the threads", "4242 (sleep) S 4100 7001 7002 0 -1", false, 0, 0, 0},
    {"no name", "4242 sleep S 4100 7001", false, 0, 0, 0},
    {"nothing after the name", "4242 (sleep)", false, 0, 0, 0},
};

TEST(ProcessStat, FieldsAreReadAfterTheLastParenthesis) {
  for (const StatCase& c : stat_cases) {
    ProcessStat stat = {};
    EXPECT_EQ(process_stat_parse(c.text.data(), c.text.size(), &stat), c.parsed) << c.name;
    // The zeros in the table's refused cases are fillers and are not compared.
    if (!c.parsed) continue;
    EXPECT_EQ(stat.state, c.state) << c.name;
    EXPECT_EQ(stat.parent, c.parent) << c.name;
    EXPECT_EQ(stat.threads, c.threads) << c.name;
  }
}

}  // namespace
