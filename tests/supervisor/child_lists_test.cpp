// SPDX-License-Identifier: MIT
// Whose /proc it is, read from the "NSpid:" line of a status text: only a
// /proc of the process's own PID namespace lists one number for it there.
#include <gtest/gtest.h>

#include <string>

#include "supervisor/child_lists_internal.h"

namespace {

constexpr pid_t PID = 4242;

struct NamespaceCase {
  const char* name;
  std::string status;
  NamespacePidVerdict verdict;
};

void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.name; }

const std::string HEAD = "Name:\tbrisklet-superv\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nNgid:\t0\n";
const std::string TAIL = "Uid:\t0\t0\t0\t0\nThreads:\t1\n";

const NamespaceCase namespace_cases[] = {
    {"OneNumber", HEAD + "NStgid:\t4242\nNSpid:\t4242\n" + TAIL, NAMESPACE_OWN},
    {"OneNumberAtTheEndWithoutNewline", HEAD + "NSpid:\t4242", NAMESPACE_OWN},
    {"BlanksAndTabsAround", HEAD + "NSpid: \t 4242 \t\n" + TAIL, NAMESPACE_OWN},
    {"TwoNumbersTheAncestorsFirst", HEAD + "NStgid:\t17\t4242\nNSpid:\t17\t4242\n" + TAIL, NAMESPACE_OTHER},
    {"TwoNumbersTheSameInBoth", HEAD + "NSpid:\t4242\t4242\n" + TAIL, NAMESPACE_OTHER},
    {"ThreeNumbers", HEAD + "NSpid:\t99\t17\t4242\n" + TAIL, NAMESPACE_OTHER},
    {"AnotherNumber", HEAD + "NSpid:\t4243\n" + TAIL, NAMESPACE_OTHER},
    {"NoNumber", HEAD + "NSpid:\n" + TAIL, NAMESPACE_OTHER},
    {"Garbage", HEAD + "NSpid:\t42x42\n" + TAIL, NAMESPACE_OTHER},
    {"NegativeNumber", HEAD + "NSpid:\t-4242\n" + TAIL, NAMESPACE_OTHER},
    {"HugeNumberWrappingToThePid", HEAD + "NSpid:\t" + std::to_string((1LL << 62) + PID) + "\n" + TAIL,
     NAMESPACE_OTHER},
    {"MissingLine", HEAD + "NStgid:\t4242\n" + TAIL, NAMESPACE_UNKNOWN},
    {"NameInsideAnotherLine", HEAD + "Groups:\tNSpid:\t4242\n" + TAIL, NAMESPACE_UNKNOWN},
    {"EmptyText", "", NAMESPACE_UNKNOWN},
    {"FirstLine", "NSpid:\t4242\n" + TAIL, NAMESPACE_OWN},
    {"BehindALongGroupsLine", HEAD + "Groups:" + std::string(20000, '\t') + "\nNSpid:\t17\t4242\n", NAMESPACE_OTHER},
};

class NamespacePid : public ::testing::TestWithParam<NamespaceCase> {};

// The same verdict whether the text comes whole or one character at a time,
// as reads of any size may cut it.
TEST_P(NamespacePid, VerdictOfTheStatusText) {
  const NamespaceCase& c = GetParam();
  NamespacePidScan whole;
  namespace_pid_scan_start(&whole);
  namespace_pid_scan_feed(&whole, c.status.data(), c.status.size());
  EXPECT_EQ(namespace_pid_verdict(&whole, PID), c.verdict);
  NamespacePidScan pieces;
  namespace_pid_scan_start(&pieces);
  for (char ch : c.status) namespace_pid_scan_feed(&pieces, &ch, 1);
  EXPECT_EQ(namespace_pid_verdict(&pieces, PID), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Cases, NamespacePid, ::testing::ValuesIn(namespace_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
