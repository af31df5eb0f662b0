// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "supervisor/service_environment.h"

namespace {

// Checks how the service manager's variables are read and then kept out of an environment. Three
// tables drive the tests: notification addresses, watchdog intervals and whole environments. The
// two parsers return a verdict, and their results are examined only when it is true; the filter
// copies the pointers it keeps into an array that the caller provides. This constant is the number
// of address bytes before the name, which the length for sendto includes.
constexpr socklen_t PATH_OFFSET = offsetof(sockaddr_un, sun_path);

// The expected bytes include NULs, so their length is given explicitly: "/run/systemd/notify" has
// 19 characters and its closing NUL makes 20, while the abstract name has 15 and its leading NUL
// makes 16.
struct AddressCase {
  const char* name;
  std::string value;
  bool usable;
  std::string name_bytes;  // sun_path up to the length given to sendto
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

const std::string longest_path = "/" + std::string(106, 'p');  // and its NUL: 108 bytes
const std::string longest_abstract(107, 'a');                  // and the NUL before it: 108 bytes

const AddressCase address_cases[] = {
    {"Path", "/run/systemd/notify", true, std::string("/run/systemd/notify\0", 20)},
    // An abstract name is exactly its bytes: a NUL after it would be part of it.
    {"Abstract", "@brisklet/notify", true, std::string("\0brisklet/notify", 16)},
    {"LongestPath", longest_path, true, longest_path + std::string(1, '\0')},
    {"PathWithoutRoomForItsNul", longest_path + "p", false, ""},
    {"LongestAbstract", "@" + longest_abstract, true, std::string(1, '\0') + longest_abstract},
    {"AbstractTooLong", "@" + longest_abstract + "a", false, ""},
    {"Empty", "", false, ""},
    {"AbstractWithoutName", "@", false, ""},
    {"Relative", "run/notify", false, ""},
    {"OtherForm", "vsock:2:1234", false, ""},
};

class NotifyAddressParse : public ::testing::TestWithParam<AddressCase> {};

TEST_P(NotifyAddressParse, GivesTheAddressSendtoNeeds) {
  const AddressCase& c = GetParam();
  NotifyAddress address;
  ASSERT_EQ(notify_address_parse(c.value.c_str(), &address), c.usable);
  if (!c.usable) return;
  EXPECT_EQ(address.address.sun_family, AF_UNIX);
  // The length is checked exactly, since for an abstract name one byte more would mean a different
  // address.
  ASSERT_EQ(address.length, PATH_OFFSET + c.name_bytes.size());
  EXPECT_EQ(std::string(address.address.sun_path, c.name_bytes.size()), c.name_bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, NotifyAddressParse, ::testing::ValuesIn(address_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NotifyAddressParse, UnsetIsNone) {
  // An unset variable arrives as null, which the table's std::string values cannot express, hence
  // a test of its own.
  NotifyAddress address;
  EXPECT_FALSE(notify_address_parse(nullptr, &address));
}

// Null stands for an unset variable and differs from an empty one: a null pid puts no limit on the
// process, while an empty pid turns the watchdog off.
struct WatchdogCase {
  const char* name;
  const char* usec;
  const char* pid;
  bool watched;
  IoTime interval;
};

void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

constexpr pid_t SELF = 4321;

// The interval is half the given microseconds: 3000000 becomes 1.5 s, stored as 1 and 500000000.
// Halves too long for the timer are capped at INT32_MAX seconds. The last pid is 2 to the 64th
// plus 4321, so a parser that wrapped around would take it for SELF.
const WatchdogCase watchdog_cases[] = {
    {"HalfOfTheInterval", "200000", nullptr, true, {0, 100000000}},
    {"OverASecond", "3000000", "4321", true, {1, 500000000}},
    // Half of an odd microsecond: never a timeout of 0, which would fire at once.
    {"OneMicrosecond", "1", nullptr, true, {0, 500}},
    {"ThreeMicroseconds", "3", nullptr, true, {0, 1500}},
    {"LongerThanTheTimerCanHold", "9999999999999999999", nullptr, true, {INT32_MAX, 0}},
    {"Zero", "0", nullptr, false, {}},
    {"Unset", nullptr, nullptr, false, {}},
    {"Empty", "", nullptr, false, {}},
    {"LeadingBlank", " 200000", nullptr, false, {}},
    {"TrailingText", "200000us", nullptr, false, {}},
    {"Negative", "-200000", nullptr, false, {}},
    // Twenty digits would wrap around in 64 bits.
    {"Wraps", "18446744073709551617", nullptr, false, {}},
    {"AnotherProcess", "200000", "4322", false, {}},
    {"EmptyPid", "200000", "", false, {}},
    {"PidThatWrapsToOurs", "200000", "18446744073709555937", false, {}},
};

class WatchdogIntervalParse : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(WatchdogIntervalParse, IsHalfTheServiceManagersForThisProcessOnly) {
  const WatchdogCase& c = GetParam();
  // Starts at values no case expects, so an interval left unwritten fails the comparison.
  IoTime interval = {-1, -1};
  ASSERT_EQ(watchdog_interval_parse(c.usec, c.pid, SELF, &interval), c.watched);
  if (!c.watched) return;
  EXPECT_EQ(interval.seconds, c.interval.seconds);
  EXPECT_EQ(interval.nanoseconds, c.interval.nanoseconds);
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchdogIntervalParse, ::testing::ValuesIn(watchdog_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EnvironmentCase {
  const char* name;
  std::vector<std::string> environment;
  std::vector<std::string> kept;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

const EnvironmentCase environment_cases[] = {
    {"ServiceVariablesGo",
     {"A=1", "NOTIFY_SOCKET=/run/systemd/notify", "WATCHDOG_USEC=5", "B=2", "WATCHDOG_PID=3"},
     {"A=1", "B=2"}},
    {"EmptyValuesGoToo", {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="}, {}},
    // Only the three names themselves: longer names, names that end in them
    // and entries without "=" stay.
    {"OnlyTheExactNames",
     {"NOTIFY_SOCKETS=1", "XNOTIFY_SOCKET=2", "WATCHDOG_USEC", "notify_socket=3", "WATCHDOG_PIDS=4", "LISTEN_FDS=1"},
     {"NOTIFY_SOCKETS=1", "XNOTIFY_SOCKET=2", "WATCHDOG_USEC", "notify_socket=3", "WATCHDOG_PIDS=4", "LISTEN_FDS=1"}},
    {"Empty", {}, {}},
};

class EnvironmentWithoutServiceVariables : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentWithoutServiceVariables, KeepsEverythingElseInOrder) {
  const EnvironmentCase& c = GetParam();
  // The strings own the bytes and the array below only points into them, so storage must not
  // change until the last comparison. The copy is needed because the case is const and the entries
  // are char*.
  std::vector<std::string> storage = c.environment;
  std::vector<char*> environment;
  for (std::string& entry : storage) environment.push_back(entry.data());
  // The array ends in null as environ does; the count checked next leaves that null out.
  environment.push_back(nullptr);
  ASSERT_EQ(environment_count(environment.data()), storage.size());
  // One slot more than needed, poisoned: nothing past the terminator is written.
  char poison[] = "poison";
  // Room for every entry, the null and one spare. With five entries of which two stay, the null
  // belongs in slot 2 and slot 3 must still hold the poison.
  std::vector<char*> kept(storage.size() + 2, poison);
  size_t count = environment_without_service_variables(environment.data(), kept.data());
  // Stops on a wrong count, because the lines below use it as an index into kept.
  ASSERT_EQ(count, c.kept.size());
  EXPECT_EQ(kept[count], nullptr);
  EXPECT_EQ(kept[count + 1], poison);
  std::vector<std::string> texts(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(count));
  EXPECT_EQ(texts, c.kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvironmentWithoutServiceVariables, ::testing::ValuesIn(environment_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
